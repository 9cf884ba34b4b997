// Exit statuses of korvane-cli.
#pragma once

namespace ExitCode {
constexpr int Success = 0;
constexpr int Failure = 1;      // a volume was refused or failed
constexpr int Usage = 2;        // a usage error
constexpr int Interrupted = 130;  // stopped by Ctrl-C
}  // namespace ExitCode
