// Clipboard output and the paste routine.
#pragma once

#include <string>

#include "db.h"
#include "util/result.h"

namespace paste {

// Puts `detail` on the clipboard in the formats it was captured in: a file
// list as CF_HDROP; an image as "PNG" and CF_DIBV5 (from image_path, else
// thumb_path); other kinds as CF_UNICODETEXT plus "HTML Format" when html is
// present. Error texts: "文件列表为空", "图片不存在", "写入剪贴板失败", or the
// image reading's own text. The command-line program's copy.
util::Status copy_detail_to_clipboard(const db::ClipDetail& detail);

}  // namespace paste
