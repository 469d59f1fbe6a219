// The settings file: whatever it holds is either refused with the file's name or read into a
// record that is written back and read again unchanged.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "settings_store.hpp"

namespace {

// An empty client identity means the same as none: the file leaves it out.
mailvane::SettingsRecord as_saved(mailvane::SettingsRecord record) {
  if (record.client_id && record.client_id->empty()) record.client_id.reset();
  if (record.client_secret && record.client_secret->empty()) record.client_secret.reset();
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mailvane;
  const std::filesystem::path file = "mailvane_ini.json";
  SettingsRecord read;
  try {
    read = decode_record(as_text(data, size), file);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).find(file.string()) != std::string_view::npos);
    return 0;
  }
  FUZZ_CHECK(decode_record(encode_record(read), file) == as_saved(read));
  return 0;
}
