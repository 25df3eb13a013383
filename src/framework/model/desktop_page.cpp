// The model desktop page: the modelled screen as a person uses it.
namespace framework::model {
extern const char* const DESKTOP_PAGE;
const char* const DESKTOP_PAGE = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Ostrel model desktop</title></head>
<body><script>const TOKEN = "__CONTROL_TOKEN__";</script></body></html>
)PAGE";
}  // namespace framework::model
