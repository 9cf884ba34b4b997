// The type-safe formatter for the printf-style wide formats of the message
// table and the language texts ("%I64d", "%s", "%S", "%u", "%lu", "%X",
// "%02X", "%c", "%.2f", "%%", with flags, widths and precisions). It knows the
// type of every argument actually passed: a placeholder without an argument,
// or with one of the wrong kind, is written out literally, never read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/korvane_engine.h"

std::wstring FormatMessageText(const wchar_t* Format, const FormatArg* Args, size_t Count);

inline FormatArg MakeFormatArg(int32_t Value) {
  FormatArg arg{};
  arg.Kind = FormatArgSigned;
  arg.Signed = Value;
  return arg;
}
inline FormatArg MakeFormatArg(int64_t Value) {
  FormatArg arg{};
  arg.Kind = FormatArgSigned;
  arg.Signed = Value;
  return arg;
}
inline FormatArg MakeFormatArg(uint32_t Value) {
  FormatArg arg{};
  arg.Kind = FormatArgUnsigned;
  arg.Unsigned = Value;
  return arg;
}
inline FormatArg MakeFormatArg(uint64_t Value) {
  FormatArg arg{};
  arg.Kind = FormatArgUnsigned;
  arg.Unsigned = Value;
  return arg;
}
inline FormatArg MakeFormatArg(double Value) {
  FormatArg arg{};
  arg.Kind = FormatArgDouble;
  arg.Double = Value;
  return arg;
}
inline FormatArg MakeFormatArg(const wchar_t* Value) {
  FormatArg arg{};
  arg.Kind = FormatArgWide;
  arg.Wide = Value;
  return arg;
}
inline FormatArg MakeFormatArg(const char* Value) {
  FormatArg arg{};
  arg.Kind = FormatArgNarrow;
  arg.Narrow = Value;
  return arg;
}
inline FormatArg MakeFormatArg(wchar_t Value) {
  FormatArg arg{};
  arg.Kind = FormatArgChar;
  arg.Unsigned = static_cast<uint32_t>(Value);
  return arg;
}
inline FormatArg MakeFormatArg(const std::wstring& Value) { return MakeFormatArg(Value.c_str()); }

// The typed argument list of one message; it refers to the strings it was
// built from, so it lives no longer than the call it is made for.
template <size_t N>
struct FormatArgs {
  std::array<FormatArg, N == 0 ? 1 : N> Items{};
  const FormatArg* data() const { return Items.data(); }
  static constexpr int32_t size() { return static_cast<int32_t>(N); }
};

template <class... A>
FormatArgs<sizeof...(A)> MakeFormatArgs(const A&... Values) {
  FormatArgs<sizeof...(A)> args;
  size_t i = 0;
  ((args.Items[i++] = MakeFormatArg(Values)), ...);
  return args;
}

template <class... A>
std::wstring FormatText(const wchar_t* Format, const A&... Values) {
  auto args = MakeFormatArgs(Values...);
  return FormatMessageText(Format, args.data(), static_cast<size_t>(args.size()));
}
