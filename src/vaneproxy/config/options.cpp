/*
 * Turns the argument list into an Args record, or into an exit status plus printed text. The table
 * OPTIONS drives everything: the usage and help texts are built from it, and Parser looks options
 * up in it and stores values through the member pointer in each entry. Parser::run() sorts
 * arguments into long, short and unrecognized ones, and both option paths end in apply(), which
 * may also consume the following argument as a value. A fault is thrown as Fault and caught in
 * parse_args, which prints it after the usage.
 */
#include "vaneproxy/config/options.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vaneproxy {
namespace {

// Where an option stores its value; the type decides whether it takes one. The help switch
// stores nothing.
using Field = std::variant<std::monostate, bool Args::*, SharedFlag Args::*,
                           std::optional<std::string> Args::*, int Args::*>;

// One table row. The lookups and texts rely on the form of the names: two characters for a short
// name, a leading "--" for a long one, which metavar() cuts off unchecked.
struct Option {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;
  Field field;
  std::string_view help;
  bool exclusive = false;  // all exclusive options form one group: at most one of them is given

  bool takes_value() const {
    return std::holds_alternative<std::optional<std::string> Args::*>(field) ||
           std::holds_alternative<int Args::*>(field);
  }
  // "-f/--client_secret_file", the way the faults name an option.
  std::string display_name() const {
    return short_name.empty() ? std::string(long_name)
                              : std::string(short_name) + "/" + std::string(long_name);
  }
  // "CLIENT_SECRET_FILE": the long name without dashes, in upper case.
  std::string metavar() const {
    std::string name(long_name.substr(2));
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  }
};

// The options in the order of the usage and help texts.
const Option OPTIONS[] = {
    {"-h", "--help", std::monostate{}, "show this help message and exit"},
    {"", "--version", &Args::version, "show version and exit"},
    {"-v", "--verbose", &Args::verbose, "increase output verbosity"},
    {"", "--email", &Args::email, "Your email address"},
    {"", "--no_smtp", &Args::no_smtp, "disable smtp proxy", true},
    {"", "--no_pop", &Args::no_pop, "disable pop proxy", true},
    {"", "--smtp_port", &Args::smtp_port, "smtp listen port (default: %(default)s)"},
    {"", "--pop_port", &Args::pop_port, "pop listen port (default: %(default)s)"},
    {"", "--no_imap", &Args::no_imap, "disable imap proxy"},
    {"", "--imap_port", &Args::imap_port, "imap listen port (default: %(default)s)"},
    {"", "--ca_file", &Args::ca_file, "CA file"},
    {"-f", "--client_secret_file", &Args::client_secret_file, "client secret file"},
    {"", "--show-certificate", &Args::show_certificate, "show the local TLS certificate and exit"},
    {"", "--authorize", &Args::authorize, "sign in this address, keep its token and exit"},
    {"", "--device", &Args::device, "with --authorize: sign in on another device"},
};

constexpr std::size_t TEXT_WIDTH = 78;
constexpr std::size_t HELP_COLUMN = 24;

// Builds the bracketed parts first and wraps them afterwards, so a line break never falls inside a
// part.
std::string usage_text() {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < std::size(OPTIONS); ++i) {
    const Option& opt = OPTIONS[i];
    std::string name(opt.short_name.empty() ? opt.long_name : opt.short_name);
    if (opt.takes_value()) name += " " + opt.metavar();
    // Only neighbours in the table are merged, as in "[--no_smtp | --no_pop]", so exclusive
    // options must stand next to each other there.
    bool continues_group = opt.exclusive && i > 0 && OPTIONS[i - 1].exclusive;
    if (continues_group)
      parts.back().insert(parts.back().size() - 1, " | " + name);
    else
      parts.push_back("[" + name + "]");
  }
  const std::string head = std::string("usage: ") + PROG;
  const std::string indent(head.size() + 1, ' ');
  std::string text = head;
  std::size_t line_length = head.size();
  for (const std::string& part : parts) {
    // The 1 is the space before the part. A line may fill all 78 columns; a longer one moves the
    // whole part below, indented to stand under the first part.
    if (line_length + 1 + part.size() > TEXT_WIDTH) {
      text += "\n" + indent + part;
      line_length = indent.size() + part.size();
    } else {
      text += " " + part;
      line_length += 1 + part.size();
    }
  }
  return text + "\n";
}

std::string help_text() {
  std::string text = usage_text() + "\noptions:\n";
  // A fresh record supplies the defaults, so the help shows 8025 for --smtp_port even when another
  // port was given before --help.
  const Args defaults;
  for (const Option& opt : OPTIONS) {
    std::string value = opt.takes_value() ? " " + opt.metavar() : "";
    std::string invocation;
    if (!opt.short_name.empty()) invocation = std::string(opt.short_name) + value + ", ";
    invocation += std::string(opt.long_name) + value;

    std::string help(opt.help);
    if (auto* port = std::get_if<int Args::*>(&opt.field)) {
      const std::string placeholder = "%(default)s";
      if (auto at = help.find(placeholder); at != std::string::npos)
        help.replace(at, placeholder.size(), std::to_string(defaults.**port));
    }

    std::string line = "  " + invocation;
    // At least two spaces separate the columns. "  --pop_port POP_PORT" has 21 characters and is
    // padded to 24; "  --smtp_port SMTP_PORT" has 23, so its help text goes on the next line.
    if (line.size() + 2 <= HELP_COLUMN)
      line.resize(HELP_COLUMN, ' ');
    else
      line += "\n" + std::string(HELP_COLUMN, ' ');
    text += line + help + "\n";
  }
  return text;
}

// Thrown for bad usage. It carries the bare message; parse_args adds the program name and
// "error:".
struct Fault {
  std::string message;
};

// "-5" and "-.5" read as values, not as options, as long as no option looks like a number.
bool looks_like_negative_number(std::string_view arg) {
  // Starts behind the dash, which looks_like_option has already checked.
  std::size_t i = 1;
  while (i < arg.size() && arg[i] >= '0' && arg[i] <= '9') ++i;
  // "-12" ends here as a number; a dash with no digit after it does not count.
  if (i == arg.size()) return i > 1;
  // A point needs at least one digit behind it: "-5.2" is a number, "-5." is not.
  if (arg[i] != '.' || i + 1 == arg.size()) return false;
  for (++i; i < arg.size(); ++i)
    if (arg[i] < '0' || arg[i] > '9') return false;
  return true;
}

// Used twice: to sort the arguments in run() and to decide in apply() whether the next one may
// serve as a value. A lone "-" is plain text.
bool looks_like_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && !looks_like_negative_number(arg) &&
         arg.find(' ') == std::string_view::npos;
}

// Exact names first, then a long option by any prefix that names only one.
const Option* find_long(std::string_view name) {
  for (const Option& opt : OPTIONS)
    if (opt.long_name == name) return &opt;
  // "--smtp" finds --smtp_port, while "--no" matches three names and is a fault. No match gives
  // null, which the caller reports as unrecognized.
  std::vector<const Option*> matches;
  for (const Option& opt : OPTIONS)
    if (opt.long_name.starts_with(name)) matches.push_back(&opt);
  if (matches.size() > 1) {
    std::string message = "ambiguous option: " + std::string(name) + " could match ";
    for (std::size_t i = 0; i < matches.size(); ++i)
      message += (i ? ", " : "") + std::string(matches[i]->long_name);
    throw Fault{message};
  }
  return matches.empty() ? nullptr : matches.front();
}

const Option* find_short(char letter) {
  // The size test comes first because options without a short name have no character at index 1.
  for (const Option& opt : OPTIONS)
    if (opt.short_name.size() == 2 && opt.short_name[1] == letter) return &opt;
  return nullptr;
}

// Holds the state of one pass over the arguments. `next_` is shared: run() moves it past the
// option and apply() past a value taken from the following argument.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv) : argv_(argv) {}

  // Returns true when help was asked for: parsing stops there.
  bool run() {
    bool options_ended = false;
    // No step in the loop header: each round consumes one argument, or two when an option takes
    // its value from the next.
    for (next_ = 0; next_ < argv_.size();) {
      const std::string& arg = argv_[next_++];
      if (options_ended || !looks_like_option(arg)) {
        // There are no positional arguments, so plain text is collected here and so is everything
        // after "--".
        unrecognized_.push_back(arg);
      } else if (arg == "--") {
        options_ended = true;
      } else if (arg.starts_with("--")) {
        if (long_option(arg)) return true;
      } else if (short_options(arg)) {
        return true;
      }
    }
    // Reported only at the end, so "foo --help" still prints the help. Other faults are thrown at
    // once and win over a later --help.
    if (!unrecognized_.empty()) {
      std::string message = "unrecognized arguments:";
      for (const std::string& arg : unrecognized_) message += " " + arg;
      throw Fault{message};
    }
    return false;
  }

  Args args;

 private:
  bool long_option(const std::string& arg) {
    std::size_t eq = arg.find('=');
    const Option* opt = find_long(std::string_view(arg).substr(0, eq));
    if (!opt) {
      unrecognized_.push_back(arg);
      return false;
    }
    std::optional<std::string> value;
    // "--email=" gives a present but empty value, so apply() stores the empty text and does not
    // take the next argument.
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    return apply(*opt, std::move(value));
  }

  // "-v", "-vf PATH", "-fPATH", "-f=PATH": switches may be joined, a value ends the group.
  bool short_options(const std::string& arg) {
    // For "-vfPATH" the first round sets verbose and the second passes "PATH" to -f and returns.
    // With "-vf PATH" the rest is empty, and apply() fetches the value.
    for (std::size_t i = 1; i < arg.size(); ++i) {
      const Option* opt = find_short(arg[i]);
      std::string rest = arg.substr(i + 1);
      if (!opt) {
        // An unknown letter after a known switch is text that the switch cannot take.
        if (i == 1) {
          unrecognized_.push_back(arg);
          return false;
        }
        // The letter before was found in the previous round, so the lookup cannot give null. "-vx"
        // is reported as -v/--verbose ignoring 'x'.
        throw Fault{"argument " + find_short(arg[i - 1])->display_name() + ": ignored explicit argument '" +
                    arg.substr(i) + "'"};
      }
      // A joined value belongs to an option that takes one; "=text" behind a switch is refused
      // as in the long form.
      std::optional<std::string> value;
      if (rest.starts_with('='))
        value = rest.substr(1);
      else if (opt->takes_value() && !rest.empty())
        value = rest;
      if (opt->takes_value()) return apply(*opt, std::move(value));
      if (apply(*opt, std::move(value))) return true;
    }
    return false;
  }

  // Checks and stores one option, whichever form it was written in. Returns true only for help,
  // which makes run() stop.
  bool apply(const Option& opt, std::optional<std::string> value) {
    if (!opt.takes_value() && value)
      throw Fault{"argument " + opt.display_name() + ": ignored explicit argument '" + *value + "'"};
    if (opt.takes_value() && !value) {
      // Text that looks like an option is not taken as a value, but "-5" is, so "--smtp_port -5"
      // stores -5.
      if (next_ == argv_.size() || looks_like_option(argv_[next_]))
        throw Fault{"argument " + opt.display_name() + ": expected one argument"};
      value = argv_[next_++];
    }
    if (opt.exclusive) {
      // Compares table entries, so repeating --no_smtp is accepted while adding --no_pop to it is
      // a fault.
      if (exclusive_seen_ && exclusive_seen_ != &opt)
        throw Fault{"argument " + opt.display_name() + ": not allowed with argument " +
                    exclusive_seen_->display_name()};
      exclusive_seen_ = &opt;
    }
    // The type of the member pointer picks the branch. The two that read `*value` rely on the
    // checks above having filled it; a repeated option overwrites the earlier value.
    return std::visit(
        [&](auto field) {
          using T = decltype(field);
          if constexpr (std::is_same_v<T, std::monostate>) {
            return true;
          } else if constexpr (std::is_same_v<T, int Args::*>) {
            std::optional<int> number = parse_int(*value);
            if (!number)
              throw Fault{"argument " + opt.display_name() + ": invalid int value: '" + *value + "'"};
            args.*field = *number;
            return false;
          } else if constexpr (std::is_same_v<T, std::optional<std::string> Args::*>) {
            args.*field = *value;
            return false;
          } else {
            args.*field = true;
            return false;
          }
        },
        opt.field);
  }

  // A reference, not a copy: the vector must outlive the parser.
  const std::vector<std::string>& argv_;
  std::size_t next_ = 0;
  std::vector<std::string> unrecognized_;
  const Option* exclusive_seen_ = nullptr;
};

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Strips the white space and one sign by hand, because from_chars accepts neither white space nor
// a plus.
std::optional<int> parse_int(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign or inner white space is no number; from_chars would also stop early.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Wider than int, so that "-2147483648" passes: its magnitude does not fit an int, but the
  // negated number does.
  long long magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The end must be reached, which rejects "80x"; the error code covers numbers too long even for
  // long long.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  long long number = negative ? -magnitude : magnitude;
  if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(number);
}

ParseResult parse_args(const std::vector<std::string>& argv_without_program, std::ostream& out,
                       std::ostream& err) {
  Parser parser(argv_without_program);
  try {
    // On help or a fault the record holds what was parsed up to that point. An absent status means
    // the program goes on; --version only sets its flag here.
    if (parser.run()) {
      out << help_text();
      return {parser.args, 0};
    }
  } catch (const Fault& fault) {
    err << usage_text() << PROG << ": error: " << fault.message << "\n";
    return {parser.args, 2};
  }
  return {parser.args, std::nullopt};
}

}  // namespace vaneproxy
