/*
 * Assigns the letters C to Z to volume sources, derives a repeatable device name from the source's
 * path, and saves and restores the assignments as text lines. Sources enter through Add or
 * AddSession, which check and normalize the name, choose a letter and insert an entry.
 * LoadAssignments may run before or after that: a letter whose source is not in the table waits in
 * m_Remembered. A letter lies in at most one of m_Entries, m_Remembered and m_Duplicates, and the
 * methods that move letters between them rely on it. Entries are sorted again after a letter
 * changes, which can leave earlier pointers at another volume. The free functions at the end split
 * item paths and do not touch the table.
 */
#include "platform/linux/drive_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

static_assert(sizeof(wchar_t) == 4, "the Linux layer keeps UTF-32 in wchar_t");

namespace {

constexpr std::wstring_view LongPathPrefix = L"\\\\?\\";

// FNV-1a, 64 bits; the second hash starts from a different offset basis.
constexpr uint64_t FnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t FnvSecondBasis = FnvOffsetBasis ^ 0x9e3779b97f4a7c15ULL;
constexpr uint64_t FnvPrime = 0x100000001b3ULL;

uint64_t Fnv1a(const std::string& Text, uint64_t Basis) {
  uint64_t hash = Basis;
  // Bytes are taken unsigned: a signed char of 0xC3 would be sign-extended and flip the upper 56
  // bits of the hash as well, so names would depend on the platform's char type.
  for (unsigned char c : Text) {
    hash ^= c;
    hash *= FnvPrime;
  }
  // splitmix64's finalizer, so that paths differing in their last character
  // differ in every digit, not only in a few low ones.
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
  return hash ^ (hash >> 31);
}

bool IsAsciiLetter(wchar_t C) { return (C >= L'A' && C <= L'Z') || (C >= L'a' && C <= L'z'); }

wchar_t UpperLetter(wchar_t C) { return C >= L'a' && C <= L'z' ? C - L'a' + L'A' : C; }

// C to Z in either case, upper-cased; 0 for anything else.
wchar_t DriveLetter(wchar_t C) {
  const wchar_t upper = UpperLetter(C);
  return upper >= FirstDriveLetter && upper <= LastDriveLetter ? upper : 0;
}

// Folds ASCII letters only, independent of the locale. That is enough for device names, which
// consist of ASCII.
bool EqualsNoCase(std::wstring_view A, std::wstring_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); i++)
    if (UpperLetter(A[i]) != UpperLetter(B[i])) return false;
  return true;
}

std::wstring_view WithoutTrailingBackslash(std::wstring_view Name) {
  if (!Name.empty() && Name.back() == L'\\') Name.remove_suffix(1);
  return Name;
}

std::string_view TrimLeadingBlanks(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  return Text;
}

std::string_view TrimBlanks(std::string_view Text) {
  Text = TrimLeadingBlanks(Text);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

}  // namespace

std::wstring VolumeGuidPath(const std::string& Source) {
  static constexpr wchar_t Hex[] = L"0123456789abcdef";
  const uint64_t high = Fnv1a(Source, FnvOffsetBasis);
  const uint64_t low = Fnv1a(Source, FnvSecondBasis);
  wchar_t digits[32];
  // The highest four bits come first: i = 0 shifts by 60, i = 15 by 0. The first hash fills digits
  // 0 to 15, the second 16 to 31.
  for (int i = 0; i < 16; i++) {
    digits[i] = Hex[(high >> (60 - 4 * i)) & 0xF];
    digits[16 + i] = Hex[(low >> (60 - 4 * i)) & 0xF];
  }
  // RFC 9562: version 8 in the 13th digit, variant 10xx in the 17th.
  digits[12] = L'8';
  // Keeps the low two bits of the digit and sets the top two to 10, so the result is 8, 9, a or b.
  // A digit e (1110) becomes 8 | 2, which is a.
  digits[16] = Hex[8 | ((low >> 60) & 0x3)];

  std::wstring name = L"\\\\?\\Volume{";
  for (int i = 0; i < 32; i++) {
    // Dashes give the groups 8-4-4-4-12. With 11 characters before the GUID, 36 in it and 2 after
    // it, the name has the 49 characters of VolumeGuidPathLength.
    if (i == 8 || i == 12 || i == 16 || i == 20) name += L'-';
    name += digits[i];
  }
  name += L"}\\";
  return name;
}

std::string PartitionSourceName(const std::string& Path, uint32_t Number) {
  return Path + ':' + std::to_string(Number);
}

// Path and Number are written only on success, so a caller that goes on after false keeps what it
// had in them.
bool SplitPartitionSource(const std::string& Source, std::string& Path, uint32_t& Number) {
  const size_t colon = Source.rfind(':');
  // The last colon counts, since a path may contain others. "disk.img:2" splits at index 8; ":2"
  // and "disk.img:" are refused, which also makes sure that digits is not empty when front() reads
  // it below.
  if (colon == std::string::npos || colon == 0 || colon + 1 == Source.size()) return false;
  const std::string_view digits = std::string_view(Source).substr(colon + 1);
  // No leading zero: every partition has one name.
  if (digits.size() > 6 || digits.front() == '0') return false;
  uint32_t number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  struct stat info {};
  // lstat does not follow links, so even a dangling symbolic link with this name counts as an
  // existing path and not as a partition.
  if (lstat(Source.c_str(), &info) == 0) return false;
  Path = Source.substr(0, colon);
  Number = number;
  return true;
}

std::string NormalizeSourcePath(const std::string& Source) {
  namespace fs = std::filesystem;
  if (Source.empty()) return Source;
  std::string whole;
  uint32_t partition = 0;
  // Only the part before ":N" is a path on disk, so it is normalized alone and the number put
  // back. The call recurses on a shorter string and therefore ends.
  if (SplitPartitionSource(Source, whole, partition))
    return PartitionSourceName(NormalizeSourcePath(whole), partition);
  std::error_code error;
  // A relative path is completed from the current directory, so its result depends on where the
  // process runs.
  fs::path path = fs::absolute(Source, error);
  if (error) return Source;
  fs::path resolved = fs::weakly_canonical(path, error);
  // When links cannot be resolved, "." and ".." are still removed by text alone, without looking
  // at the disk.
  if (error) resolved = path.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Compares more widely than the plain string comparison of FindBySource: two hard links to one
// image differ as text but match here.
bool SameSourceFile(const std::string& A, const std::string& B) {
  if (A == B) return true;
  if (A.empty() || B.empty()) return false;
  std::string pathA = A, pathB = B;
  uint32_t numberA = 0, numberB = 0;
  // A source that is no partition keeps number 0, so "disk.img" and "disk.img:1" differ (0 against
  // 1) although both lead to the same file.
  if (!SplitPartitionSource(A, pathA, numberA)) pathA = A;
  if (!SplitPartitionSource(B, pathB, numberB)) pathB = B;
  if (numberA != numberB) return false;
  struct stat a {};
  struct stat b {};
  // Both files must exist for this test. If either stat fails, sources with different names count
  // as different.
  return stat(pathA.c_str(), &a) == 0 && stat(pathB.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// -- DriveTable ------------------------------------------------------------

// The checks every new source passes: a name without a line break (the
// settings file keeps one per line) and, when one is asked for, a letter C
// to Z, answered in Preferred.
uint32_t DriveTable::CheckNewSource(const std::string& Source, wchar_t PreferredLetter,
                                    wchar_t& Preferred) {
  if (Source.empty()) return WinError::InvalidParameter;
  // The view is given its length of 3, because without it the set would end before the NUL and a
  // NUL in the source would pass.
  if (Source.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return WinError::InvalidName;
  Preferred = DriveLetter(PreferredLetter);
  // 0 means that no letter was asked for. A letter such as A is not 0 but DriveLetter turns it
  // into 0, and that pair is the error.
  if (PreferredLetter != 0 && Preferred == 0) return WinError::InvalidParameter;
  return WinError::Success;
}

// Does not check that Letter is free: the caller must have cleared it from the entries and from
// both maps first.
void DriveTable::InsertEntry(wchar_t Letter, std::string Source, SourceKind Kind, DriveType Type,
                             bool Session) {
  DriveEntry entry{Letter, std::move(Source), Kind, Type, {}, {}, {}};
  // Reads entry.Source, since the parameter Source has already been moved from.
  entry.DeviceName = VolumeGuidPath(entry.Source);
  std::string whole;
  if (!SplitPartitionSource(entry.Source, whole, entry.Partition)) entry.Partition = 0;
  entry.Session = Session;
  m_Entries.push_back(std::move(entry));
  SortEntries();
}

uint32_t DriveTable::Add(const std::string& Source, SourceKind Kind, DriveType Type,
                         wchar_t PreferredLetter, wchar_t& Letter) {
  Letter = 0;
  wchar_t preferred = 0;
  if (const uint32_t error = CheckNewSource(Source, PreferredLetter, preferred)) return error;
  std::string source = NormalizeSourcePath(Source);
  if (const DriveEntry* existing = FindBySource(source)) {
    Letter = existing->Letter;
    return WinError::Success;
  }
  // Nothing in the table has changed up to here, so the DiskFull answer leaves it as it was.
  const wchar_t letter = PickLetter(preferred, source);
  if (letter == 0) return WinError::DiskFull;
  // A session volume at that letter moves to a free one, or leaves the table.
  if (DriveEntry* session = EntryAt(letter)) {
    const wchar_t moved = FreeLetter(letter);
    if (moved != 0)
      session->Letter = moved;
    else
      std::erase_if(m_Entries, [&](const DriveEntry& entry) { return entry.Letter == letter; });
  }

  // Both removals are needed. The source may be remembered at another letter than the one it got,
  // and the letter may be remembered for another source. Either one left behind would give a
  // source two letters or a letter two sources.
  ForgetSource(source);
  m_Remembered.erase(letter);
  InsertEntry(letter, std::move(source), Kind, Type, false);
  Letter = letter;
  return WinError::Success;
}

uint32_t DriveTable::AddSession(const std::string& Source, SourceKind Kind, DriveType Type,
                                wchar_t PreferredLetter, wchar_t& Letter) {
  Letter = 0;
  wchar_t preferred = 0;
  if (const uint32_t error = CheckNewSource(Source, PreferredLetter, preferred)) return error;
  std::string source = NormalizeSourcePath(Source);
  if (const DriveEntry* existing = FindBySource(source)) {
    Letter = existing->Letter;
    return WinError::Success;
  }
  // Add gets no preference, so PickLetter lands on the remembered letter. Add changes m_Remembered
  // during this loop, which is harmless because the function returns at once and passes its own
  // copy of the source.
  for (const auto& [letter, kept] : m_Remembered)
    if (kept == source) return Add(source, Kind, Type, 0, Letter);
  // A session volume does not displace anything: a preferred letter that is in use, remembered or
  // a duplicate is passed over for the first free one.
  const wchar_t letter = preferred != 0 && !LetterHeld(preferred) ? preferred : FreeLetter(0);
  if (letter == 0) return WinError::DiskFull;
  InsertEntry(letter, std::move(source), Kind, Type, true);
  Letter = letter;
  return WinError::Success;
}

// Remembered letters are not looked at here. PickLetter weighs them itself, because an explicit
// preference may take one and an automatic choice takes one only as a last resort.
bool DriveTable::FreeForKept(wchar_t Letter) const {
  if (m_Duplicates.contains(Letter)) return false;
  const DriveEntry* holder = FindByLetter(Letter);
  return holder == nullptr || holder->Session;
}

wchar_t DriveTable::FreeLetter(wchar_t Except) const {
  for (wchar_t letter = FirstDriveLetter; letter <= LastDriveLetter; letter++)
    if (letter != Except && !LetterHeld(letter)) return letter;
  return 0;
}

bool DriveTable::LetterHeld(wchar_t Letter) const {
  return FindByLetter(Letter) != nullptr || m_Remembered.contains(Letter) ||
         m_Duplicates.contains(Letter);
}

wchar_t DriveTable::DuplicateOf(const std::string& Source) const {
  wchar_t found = 0;
  // The map runs in ascending letter order, so the last match is the highest letter.
  for (const auto& [letter, source] : m_Duplicates)
    if (SameSourceFile(source, Source)) found = letter;
  return found;
}

std::vector<wchar_t> DriveTable::KeptLettersOf(const std::string& Source) const {
  std::vector<wchar_t> letters;
  if (Source.empty()) return letters;
  const std::string source = NormalizeSourcePath(Source);
  for (const DriveEntry& entry : m_Entries)
    if (!entry.Session && SameSourceFile(entry.Source, source)) letters.push_back(entry.Letter);
  for (const auto* kept : {&m_Remembered, &m_Duplicates})
    for (const auto& [letter, held] : *kept)
      if (SameSourceFile(held, source)) letters.push_back(letter);
  // The letters were gathered from three containers, so the order of the whole has to be made
  // here.
  std::sort(letters.begin(), letters.end());
  return letters;
}

// With C in use, D remembered for another source and E free, a source without a preference gets E.
// It would get D only if no letter were both free and not remembered.
wchar_t DriveTable::PickLetter(wchar_t PreferredLetter, const std::string& Source) const {
  if (PreferredLetter != 0 && FreeForKept(PreferredLetter)) return PreferredLetter;
  for (const auto& [letter, source] : m_Remembered)
    if (source == Source) return letter;
  for (wchar_t letter = FirstDriveLetter; letter <= LastDriveLetter; letter++)
    if (FreeForKept(letter) && !m_Remembered.contains(letter)) return letter;
  // Only letters remembered for absent sources are left.
  for (wchar_t letter = FirstDriveLetter; letter <= LastDriveLetter; letter++)
    if (FreeForKept(letter)) return letter;
  return 0;
}

// Compares text, so Source must already be normalized.
void DriveTable::ForgetSource(const std::string& Source) {
  std::erase_if(m_Remembered, [&](const auto& item) { return item.second == Source; });
}

// The three containers are tried in turn, and since a letter is in at most one of them the order
// does not affect which holder is found. If a source is served at C with duplicates E and G,
// removing C serves it at G and leaves E a duplicate.
bool DriveTable::Remove(wchar_t Letter) {
  const wchar_t letter = DriveLetter(Letter);
  if (letter == 0) return false;
  if (m_Duplicates.erase(letter) != 0) return true;
  if (const auto kept = m_Remembered.find(letter); kept != m_Remembered.end()) {
    // Copied because the erase below destroys the string that kept refers to, and DuplicateOf
    // still needs it.
    const std::string source = kept->second;
    m_Remembered.erase(kept);
    // A further letter of the source is now the one it is remembered at.
    if (const wchar_t further = DuplicateOf(source)) {
      m_Remembered.emplace(further, m_Duplicates[further]);
      m_Duplicates.erase(further);
    }
    return true;
  }
  const auto it = std::find_if(m_Entries.begin(), m_Entries.end(),
                               [&](const DriveEntry& entry) { return entry.Letter == letter; });
  if (it == m_Entries.end()) return false;
  // A session volume is not moved to a duplicate letter; it simply leaves the table.
  if (const wchar_t further = it->Session ? 0 : DuplicateOf(it->Source)) {
    // The volume is served at its further letter, under the source that
    // line names.
    it->Letter = further;
    it->Source = m_Duplicates[further];
    // The duplicate may name the same file by another path, and the device name is derived from
    // the path, so it can change here. Partition needs no change: SameSourceFile matched equal
    // partition numbers.
    it->DeviceName = VolumeGuidPath(it->Source);
    m_Duplicates.erase(further);
    SortEntries();
    return true;
  }
  m_Entries.erase(it);
  return true;
}

bool DriveTable::SetDescription(wchar_t Letter, const std::string& FileSystem,
                                const std::string& Label) {
  DriveEntry* entry = EntryAt(Letter);
  if (!entry) return false;
  entry->FileSystem = FileSystem;
  entry->Label = Label;
  return true;
}

// Refuses a source that is a whole volume, so its offset and length stay 0.
bool DriveTable::SetPartitionPlace(wchar_t Letter, uint64_t Offset, uint64_t Length) {
  DriveEntry* entry = EntryAt(Letter);
  if (!entry || entry->Partition == 0) return false;
  entry->PartitionOffset = Offset;
  entry->PartitionLength = Length;
  return true;
}

// The cast is sound because this method is not const, so the entries it reaches are not const
// either.
DriveEntry* DriveTable::EntryAt(wchar_t Letter) {
  return const_cast<DriveEntry*>(FindByLetter(Letter));
}

const DriveEntry* DriveTable::FindByLetter(wchar_t Letter) const {
  const wchar_t letter = DriveLetter(Letter);
  if (letter == 0) return nullptr;
  for (const DriveEntry& entry : m_Entries)
    if (entry.Letter == letter) return &entry;
  return nullptr;
}

const DriveEntry* DriveTable::FindByDeviceName(const std::wstring& Name) const {
  // Both sides lose at most one trailing backslash before they are compared.
  const std::wstring_view wanted = WithoutTrailingBackslash(Name);
  for (const DriveEntry& entry : m_Entries)
    if (EqualsNoCase(WithoutTrailingBackslash(entry.DeviceName), wanted)) return &entry;
  return nullptr;
}

// Finds a source by its normalized path alone. Another hard link to the same file is not found
// here; SameSourceFile is the test for that.
const DriveEntry* DriveTable::FindBySource(const std::string& Source) const {
  if (Source.empty()) return nullptr;
  const std::string source = NormalizeSourcePath(Source);
  for (const DriveEntry& entry : m_Entries)
    if (entry.Source == source) return &entry;
  return nullptr;
}

void DriveTable::SortEntries() {
  std::sort(m_Entries.begin(), m_Entries.end(),
            [](const DriveEntry& a, const DriveEntry& b) { return a.Letter < b.Letter; });
}

// -- Saved assignments -----------------------------------------------------

std::string DriveTable::SaveAssignments() const {
  std::string text;
  // Walking the letters, not the containers, puts the lines in letter order. The letter is plain
  // ASCII, so narrowing it to char loses nothing.
  for (wchar_t letter = FirstDriveLetter; letter <= LastDriveLetter; letter++) {
    const std::string* source = nullptr;
    if (const DriveEntry* entry = FindByLetter(letter)) {
      source = &entry->Source;
    } else if (const auto it = m_Remembered.find(letter); it != m_Remembered.end()) {
      source = &it->second;
    } else if (const auto twice = m_Duplicates.find(letter); twice != m_Duplicates.end()) {
      source = &twice->second;
    }
    if (!source) continue;
    text += static_cast<char>(letter);
    text += '=';
    text += *source;
    text += '\n';
  }
  return text;
}

// Gives Letter to Source: moves its entry there, or remembers it for when the
// source is added. False when another source holds the letter.
bool DriveTable::TakeAssignment(wchar_t Letter, const std::string& Source) {
  // A line that repeats what is already so counts as taken; a letter held by another source is
  // left alone.
  if (const DriveEntry* holder = FindByLetter(Letter)) return holder->Source == Source;
  if (const auto it = m_Remembered.find(Letter); it != m_Remembered.end())
    return it->second == Source;
  if (const auto it = m_Duplicates.find(Letter); it != m_Duplicates.end())
    return it->second == Source;
  if (DriveEntry* entry = const_cast<DriveEntry*>(FindBySource(Source))) {
    // Only the letter changes. The device name depends on the source, so it stays valid after the
    // move.
    entry->Letter = Letter;
    SortEntries();
    return true;
  }
  // Drops an older remembered letter of the same source first, for instance from an earlier load,
  // so that no source is remembered twice.
  ForgetSource(Source);
  m_Remembered.emplace(Letter, Source);
  return true;
}

// With the lines "C=/a" and "E=/a" and no volume in the table, the first remembers C. The second
// comes here with Served C and Letter E, which makes C a duplicate and E the remembered letter.
bool DriveTable::TakeFurtherLetter(wchar_t Served, wchar_t Letter, const std::string& Source) {
  if (Letter == Served) return true;
  if (LetterHeld(Letter)) return false;
  if (DriveEntry* entry = EntryAt(Served)) {
    // The old path is stored under Served before the entry takes the new one, so each letter keeps
    // the path its own line named.
    m_Duplicates.emplace(Served, entry->Source);
    entry->Letter = Letter;
    entry->Source = Source;
    entry->DeviceName = VolumeGuidPath(Source);
    SortEntries();
    return true;
  }
  const auto remembered = m_Remembered.find(Served);
  if (remembered == m_Remembered.end()) return false;
  // The remembered path is copied into m_Duplicates before the erase, which invalidates the
  // iterator.
  m_Duplicates.emplace(Served, remembered->second);
  m_Remembered.erase(remembered);
  m_Remembered.emplace(Letter, Source);
  return true;
}

uint32_t DriveTable::LoadAssignments(const std::string& Text) {
  uint32_t taken = 0;
  // The letters these lines gave, by source: a source met again here is
  // kept under both letters.
  std::map<wchar_t, std::string> given;
  try {
    std::string_view rest = Text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The last line may lack a line break; rest then becomes empty and the loop ends.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

      // The trimmed copy serves only to spot blank lines and remarks. The path is cut from line
      // itself, so its trailing blanks survive.
      const std::string_view trimmed = TrimBlanks(line);
      if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
      // The first '=' separates, so a path may contain further ones.
      const size_t equals = line.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = TrimBlanks(line.substr(0, equals));
      // Trailing blanks may belong to a file name; leading ones cannot (the
      // path is absolute).
      const std::string_view path = TrimLeadingBlanks(line.substr(equals + 1));
      if (key.size() != 1 || path.empty() || path.front() != '/' ||
          path.find('\0') != std::string_view::npos)
        continue;
      // The cast keeps a byte above 127 from turning into a negative wchar_t; DriveLetter then
      // refuses it like any other non-letter.
      const wchar_t letter = DriveLetter(static_cast<unsigned char>(key.front()));
      if (letter == 0) continue;
      const std::string source = NormalizeSourcePath(std::string(path));
      wchar_t served = 0;
      // Letters that have become duplicates are skipped, so served is where the source is now. For
      // lines C, E and G of one source, the third finds C among the duplicates and picks E; G is
      // then served, with C and E as duplicates.
      for (const auto& [at, earlier] : given)
        if (!m_Duplicates.contains(at) && SameSourceFile(earlier, source)) served = at;
      if (served != 0 ? TakeFurtherLetter(served, letter, source)
                      : TakeAssignment(letter, source)) {
        taken++;
        // Recorded only when the line was taken, so a refused line cannot serve as the earlier
        // letter of a later one.
        given[letter] = source;
      }
    }
  } catch (...) {
    // Out of memory: keep what was restored so far.
  }
  return taken;
}

// -- Strings and paths -----------------------------------------------------

bool SplitComponents(const std::wstring& Rest, std::vector<std::wstring>& Components) {
  Components.clear();
  std::wstring_view rest = Rest;
  // Empty input is the "D:" form and succeeds with no components, as a lone backslash does.
  if (rest.empty()) return true;
  if (rest.front() != L'\\') return false;
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const size_t end = rest.find(L'\\');
    const std::wstring_view component = rest.substr(0, end);
    // "\a\\b" is refused here: after "a" the rest is "\b", whose first component is empty. The set
    // of refused characters is given its length of 2 so that it includes the NUL.
    if (component.empty() || component == L"." || component == L".." ||
        component.find_first_of(std::wstring_view(L"/\0", 2)) != std::wstring_view::npos) {
      // A refusal leaves no partial list behind for a caller that ignores the result.
      Components.clear();
      return false;
    }
    Components.emplace_back(component);
    if (end == std::wstring_view::npos) break;
    // After a trailing backslash nothing is left and the loop ends, so "\a\" gives the single
    // component "a" and no empty one.
    rest.remove_prefix(end + 1);
  }
  return true;
}

bool SplitItemPath(const std::wstring& Path, wchar_t& Letter,
                   std::vector<std::wstring>& Components) {
  Letter = 0;
  Components.clear();
  std::wstring_view path = Path;
  if (path.starts_with(LongPathPrefix)) path.remove_prefix(LongPathPrefix.size());
  // The length test comes first because the next two read path[0] and path[1]. A "\\?\Volume{...}"
  // path fails on its second character, which is 'o' and not ':'. A and B pass, though the table
  // hands out no such letters, so a lookup of them finds nothing.
  if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != L':') return false;
  // "D:file" fails in this call, since what follows the colon must be empty or start with a
  // backslash. Letter is set only afterwards and stays 0 on failure.
  if (!SplitComponents(std::wstring(path.substr(2)), Components)) return false;
  Letter = UpperLetter(path[0]);
  return true;
}
