// Text conversions between UTF-8, UTF-16 and the wide strings of this system
// (UTF-32 in wchar_t on Linux, UTF-16 on Windows). Input that is not valid
// never stops a conversion: it becomes U+FFFD, as Unicode recommends.
// - UTF-8: every maximal invalid subsequence (a stray continuation byte, a
//   byte that can never lead, an overlong form, an encoded surrogate, a code
//   point above U+10FFFF, a sequence cut short) becomes one U+FFFD.
// - Wide strings to UTF-8: surrogates and values above U+10FFFF become U+FFFD.
// - UTF-16: surrogate pairs are combined; a surrogate that is not half of a
//   pair becomes U+FFFD, or is kept as it is where the caller asks for it
//   (LoneSurrogate::Keep: names read from a volume, which must be written
//   back unchanged and told apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr char32_t ReplacementCharacter = 0xFFFD;

enum class LoneSurrogate { Replace, Keep };

std::string WideToUtf8(std::wstring_view Text);
std::wstring Utf8ToWide(std::string_view Text);

std::wstring WideFromUtf16(std::span<const char16_t> Units,
                           LoneSurrogate Lone = LoneSurrogate::Replace);
// Count UTF-16 units stored little-endian from Bytes (2 * Count bytes), as
// file systems store names; read byte by byte, so Bytes needs no alignment.
std::wstring WideFromUtf16Le(const uint8_t* Bytes, size_t Count,
                             LoneSurrogate Lone = LoneSurrogate::Replace);
// Code points above U+10FFFF become U+FFFD; a surrogate in Text becomes
// U+FFFD, or the same unit with LoneSurrogate::Keep.
std::u16string Utf16FromWide(std::wstring_view Text, LoneSurrogate Lone = LoneSurrogate::Replace);

// The pieces the conversions are made of, for decoders that read text from
// elsewhere.
//
// Decodes the code point at Text and advances Text past the bytes it used,
// reading at most Available bytes (at least one). No byte after the first
// that cannot continue the sequence is read, so a NUL-terminated string of
// unknown length may be given SIZE_MAX: its NUL is never passed.
char32_t NextUtf8(const char*& Text, size_t Available);
// Appends Code as UTF-8; a surrogate or a value above U+10FFFF as U+FFFD.
void AppendUtf8(std::string& Out, char32_t Code);
// Appends Code as one wchar_t, or as a surrogate pair where wchar_t has 16
// bits; a surrogate or a value above U+10FFFF as U+FFFD.
void AppendWide(std::wstring& Out, char32_t Code);
