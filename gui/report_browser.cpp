#include "gui/report_browser.h"

#include <wx/dynlib.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

namespace {

// The module's function Name, loading it on first use. The module stays
// loaded for the life of the process (its code backs the browser windows);
// loading it again only finds it loaded.
void* ModuleSymbol(const char* Name) {
  const wxFileName module(
      wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(), ReportBrowserModule);
  if (!module.FileExists()) return nullptr;
  wxLogNull quiet;  // a module that cannot be loaded means the plain HTML view, no message box
  wxDynamicLibrary library(module.GetFullPath(), wxDL_NOW);
  if (!library.IsLoaded()) return nullptr;
  void* symbol = library.GetSymbol(Name);
  library.Detach();
  return symbol;
}

}  // namespace

bool ReportBrowserAvailable() {
  auto* available =
      reinterpret_cast<ReportBrowserAvailableFunction*>(ModuleSymbol(ReportBrowserAvailableName));
  return available != nullptr && available();
}

std::unique_ptr<ReportBrowser> CreateReportBrowser(wxWindow* Parent, int Id) {
  auto* create = reinterpret_cast<CreateReportBrowserFunction*>(ModuleSymbol(CreateReportBrowserName));
  return std::unique_ptr<ReportBrowser>(create != nullptr ? create(Parent, Id) : nullptr);
}
