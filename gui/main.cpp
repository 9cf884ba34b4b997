// korvane: the ribbon window.
#include "gui/kv_app.h"

wxIMPLEMENT_APP(CKVApp);
