#include "frontend/language_texts.h"

#include <utility>

namespace {

struct LanguageText {
  const wchar_t* Key;
  const wchar_t* English;
};

// Phase, move and notice texts of the engine callbacks; report labels; the
// text summary of a volume in the log; the legend of the cluster map.
constexpr LanguageText BuiltInTexts[] = {
    {L"M_ANALYZE", L"Analyze"},
    {L"M_DEFRAGMENT", L"Defragment"},
    {L"M_FORCEDFILL", L"ForcedFill"},
    {L"M_ZONE1", L"Zone %u: Sort"},
    {L"M_ZONE2", L"Zone %u: Fast Optimize"},
    {L"M_MOVE", L"Move Up"},
    {L"M_FINISHED", L"Finished"},
    {L"M_STOPPED", L"Stopped"},
    {L"M_FIXUP", L"Fixup"},
    {L"M_MOVE1", L"Moving 1 cluster from %I64d to %I64d"},
    {L"M_MOVE2", L"Moving %I64d clusters from %I64d to %I64d"},
    {L"M_APPLYING", L"Applying Exclude and SpaceHogs masks"},
    {L"REPORT_HEADER", L"Korvane Report"},
    {L"REPORT_1", L"Summary"},
    {L"REPORT_2", L"Item"},
    {L"REPORT_3", L"Content"},
    {L"REPORT_4", L"Target partition"},
    {L"REPORT_5", L"File system"},
    {L"REPORT_6", L"Total disk space"},
    {L"REPORT_7", L"Total clusters"},
    {L"REPORT_8", L"Byte per cluster"},
    {L"REPORT_9", L"Free disk space"},
    {L"REPORT_10", L"Number of files"},
    {L"REPORT_11", L"Number of directories"},
    {L"REPORT_12", L"Total size of analyzed items"},
    {L"REPORT_13", L"Number of fragmented items"},
    {L"REPORT_14", L"Total size of fragmented items"},
    {L"REPORT_15", L"Start time"},
    {L"REPORT_16", L"End time"},
    {L"REPORT_17", L"Used time"},
    {L"REPORT_18", L"These items could not be moved"},
    {L"REPORT_19", L"Fragments"},
    {L"REPORT_20", L"Bytes"},
    {L"REPORT_21", L"Clusters"},
    {L"REPORT_22", L"Name"},
    {L"REPORT_23", L"These items are still fragmented"},
    {L"REPORT_24", L"The 25 largest items on disk"},
    {L"REPORT_FOOTER", L"Korvane disk defragmenter, \u00A9 the %s developers"},
    {L"LOG_TOTAL_SPACE", L"- Total disk space: %I64d bytes (%.04f gigabytes), %I64d clusters"},
    {L"LOG_BYTES_PER_CLUSTER", L"- Bytes per cluster: %I64d bytes"},
    {L"LOG_FILES", L"- Number of files: %I64d"},
    {L"LOG_DIRECTORIES", L"- Number of directories: %I64d"},
    {L"LOG_ANALYZED",
     L"- Total size of analyzed items: %I64d bytes (%.04f gigabytes), %I64d clusters"},
    {L"LOG_FRAGMENTED", L"- Number of fragmented items: %I64d (%.04f%% of all items)"},
    {L"LOG_FRAGMENTED_SHORT", L"- Number of fragmented items: %I64d"},
    {L"LOG_FRAGMENTED_SIZE",
     L"- Total size of fragmented items: %I64d bytes, %I64d clusters, "
     L"%.04f%% of all items, %.04f%% of disk"},
    {L"LOG_FRAGMENTED_SIZE_SHORT",
     L"- Total size of fragmented items: %I64d bytes, %I64d clusters"},
    {L"LOG_FREE", L"- Free disk space: %I64d bytes, %I64d clusters, %.04f%% of disk"},
    {L"LOG_FREE_SHORT", L"- Free disk space: %I64d bytes, %I64d clusters"},
    {L"LOG_GAPS", L"- Number of gaps: %I64d"},
    {L"LOG_SMALL_GAPS", L"- Number of small gaps: %I64d (%.04f%% of all gaps)"},
    {L"LOG_SMALL_GAPS_SHORT", L"- Number of small gaps: %I64d"},
    {L"LOG_SMALL_GAP_SIZE",
     L"- Size of small gaps: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_SMALL_GAP_SIZE_SHORT", L"- Size of small gaps: %I64d bytes, %I64d clusters"},
    {L"LOG_BIG_GAPS", L"- Number of big gaps: %I64d (%.04f%% of all gaps)"},
    {L"LOG_BIG_GAPS_SHORT", L"- Number of big gaps: %I64d"},
    {L"LOG_BIG_GAP_SIZE",
     L"- Size of big gaps: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_BIG_GAP_SIZE_SHORT", L"- Size of big gaps: %I64d bytes, %I64d clusters"},
    {L"LOG_AVERAGE_GAP", L"- Average gap size: %.04f clusters"},
    {L"LOG_BIGGEST_GAP", L"- Biggest gap: %I64d bytes, %I64d clusters, %.04f%% of free disk space"},
    {L"LOG_BIGGEST_GAP_SHORT", L"- Biggest gap: %I64d bytes, %I64d clusters"},
    {L"LOG_DISTANCE", L"- Average end-begin distance: %.0f clusters, %.4f%% of volume size"},
    {L"LOG_DISTANCE_SHORT", L"- Average end-begin distance: %.0f clusters"},
    {L"LOG_UNMOVABLE", L"These items could not be moved:"},
    {L"LOG_FRAGMENTED_ITEMS", L"These items are still fragmented:"},
    {L"LOG_LARGEST", L"The 25 largest items on disk:"},
    {L"LOG_COLUMNS", L"  Fragments       Bytes  Clusters Name"},
    {L"LOG_TOTAL", L"Total"},
    {L"LOG_STOPPED", L"The run was stopped before it finished; every move made was completed."},
    {L"REPORT_STOPPED", L"The run was stopped before it finished."},
    {L"LOG_IN_MOTION",
     L"Another Korvane was writing this volume: the figures may be in motion."},
    {L"LEGEND_1", L"Empty"},
    {L"LEGEND_2", L"Used"},
    {L"LEGEND_3", L"Unfragmented"},
    {L"LEGEND_4", L"Unmovable"},
    {L"LEGEND_5", L"Fragmented"},
    {L"LEGEND_6", L"Busy"},
    {L"LEGEND_7", L"MFT"},
    {L"LEGEND_8", L"Rarely Used"},
};

}  // namespace

std::wstring BuiltInLanguageString(const std::wstring& Key) {
  for (const LanguageText& text : BuiltInTexts)
    if (Key == text.Key) return text.English;
  return {};
}

std::wstring LanguageTexts::GetLanguageString(const std::wstring& Key) const {
  {
    std::lock_guard lock(m_lock);
    auto found = m_texts.find(Key);
    if (found != m_texts.end()) return found->second;
  }
  std::wstring english = BuiltInLanguageString(Key);
  return english.empty() ? Key : english;
}

void LanguageTexts::SetLanguageTexts(std::map<std::wstring, std::wstring> Texts) {
  std::lock_guard lock(m_lock);
  m_texts = std::move(Texts);
}
