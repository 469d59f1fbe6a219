// A write to a connection whose peer has gone must fail, not end the program.
#pragma once

namespace vaneproxy {

// OpenSSL writes to the provider's socket with write(2), not with send(MSG_NOSIGNAL) as Asio
// does: a provider that has gone would raise SIGPIPE, whose default action ends the whole
// program. Ignored for the whole process, such a write fails with EPIPE instead. Both programs
// call this at start, and every run of the engine does, so that a program that runs the engine
// without start_engine (the tests) is covered too. Idempotent.
void ignore_sigpipe();

}  // namespace vaneproxy
