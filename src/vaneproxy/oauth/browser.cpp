#include "vaneproxy/oauth/browser.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/platform/launch.hpp"

namespace vaneproxy::oauth {

namespace {

std::mutex opener_mutex;
BrowserOpener installed_opener;

#ifdef _WIN32
// As PATH is separated there: a colon is part of a drive letter.
constexpr char ENTRY_SEPARATOR = ';';

// Words between blanks; double quotes keep a program path with blanks in it ("C:\Program
// Files\...") as one word, as the Windows command line does.
std::vector<std::string> command_words(std::string_view entry) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (const char c : entry) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}
#else
constexpr char ENTRY_SEPARATOR = ':';

std::vector<std::string> command_words(std::string_view entry) { return split_blanks(entry); }
#endif

}  // namespace

std::vector<std::vector<std::string>> browser_commands(const std::optional<std::string>& browser_variable,
                                                       const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  if (browser_variable) {
    std::istringstream entries(*browser_variable);
    for (std::string entry; std::getline(entries, entry, ENTRY_SEPARATOR);) {
      auto words = command_words(entry);
      bool placed = false;
      for (auto& w : words) {
        if (auto at = w.find("%s"); at != std::string::npos) {
          w.replace(at, 2, url);
          placed = true;
        }
      }
      if (!words.empty()) {
        if (!placed) words.push_back(url);
        commands.push_back(std::move(words));
      }
    }
  }
#if defined(__APPLE__)
  commands.push_back({"open", url});
#elif !defined(_WIN32)
  commands.push_back({"xdg-open", url});
#endif
  return commands;
}

bool open_default_browser(const std::string& url, std::stop_token stop) {
  const char* browser = std::getenv("BROWSER");
  auto commands = browser_commands(browser ? std::optional<std::string>(browser) : std::nullopt, url);
  const bool started = std::any_of(commands.begin(), commands.end(),
                                   [&](const std::vector<std::string>& command) { return launch(command, stop); });
#ifdef _WIN32
  // Windows has no opener program: the shell hands the URL to the browser chosen for it.
  return started || open_url(url);
#else
  return started;
#endif
}

void set_browser_opener(BrowserOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener = std::move(opener);
}

BrowserOpener current_browser_opener() {
  std::lock_guard lock(opener_mutex);
  return installed_opener ? installed_opener : BrowserOpener(open_default_browser);
}

}  // namespace vaneproxy::oauth
