/*
 * Edits the global `args` and `params` in place. Binding and applying a choice end in
 * publish_params(), which copies `params` into a new snapshot; `args` is not part of it.
 */
#include "vaneproxy/config/engine_settings.hpp"

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"

namespace vaneproxy {

ProxyChoice command_line_proxies() {
  return {.smtp = !args.no_smtp,
          .smtp_port = args.smtp_port,
          .pop = !args.no_pop,
          .pop_port = args.pop_port,
          .imap = !args.no_imap,
          .imap_port = args.imap_port};
}

void bind_program(ProxyParent& parent, const std::filesystem::path& store_dir) {
  params.parent = &parent;
  params.store_dir = store_dir;
  publish_params();
}

void apply_choice(const EngineChoice& choice, const ParentSettings& identity) {
  // reset() throws midway with some fields already replaced, so it works on a copy. `path` must be
  // set before it, since reset() reads the file named there.
  Params next = params;
  if (!choice.email.empty()) next.email = choice.email;
  next.path = choice.client_config_path;
  next.reset(&identity);

  params = std::move(next);
  args.no_smtp = !choice.proxies.smtp;
  args.smtp_port = choice.proxies.smtp_port;
  args.no_pop = !choice.proxies.pop;
  args.pop_port = choice.proxies.pop_port;
  args.no_imap = !choice.proxies.imap;
  args.imap_port = choice.proxies.imap_port;
  publish_params();
}

std::string client_config_info() { return params.info(); }

void set_verbose(bool on) { args.verbose = on; }

void set_ca_file(const std::string& file) { args.ca_file = file; }

}  // namespace vaneproxy
