// The main page's texts in Chinese and English, and the language they are
// shown in. The quick-list page and the program's own messages are Chinese
// only and are not here.
import { ref } from 'vue';

// [Chinese, English] by key.
export const TEXTS = {
  "stat.count": ["共 {n} 条记录", "{n} clips"],
  "search.ph": ["搜索历史(Ctrl+` 唤起,Esc 关闭)", "Search (Ctrl+` to open, Esc to close)"],
  "sel.all": ["全部分组", "All groups"],
  "sel.filter": ["按分组筛选", "Filter by group"],
  "empty.welcome": ["欢迎使用 Ostrel", "Welcome to Ostrel"],
  "empty.copy": ["复制任意内容,历史会自动记录到这里", "Copy anything and it will be saved here"],
  "ob1": ["Ctrl+` 唤起/关闭列表", "Ctrl+` open/close list"],
  "ob2": ["Enter 粘贴 · Shift+Enter 纯文本", "Enter paste · Shift+Enter plain text"],
  "ob3": ["Ctrl+1~9 快速粘贴最近条目", "Ctrl+1~9 quick paste"],
  "ob4": ["Ctrl+点击 多选合并复制 · 右键 更多操作", "Ctrl+click multi-select · right-click more"],
  "empty.nomatch": ["没有匹配的条目", "No matching clips"],
  "empty.tryother": ["换个关键词试试", "Try another keyword"],
  "sec.pinned": ["固定", "Pinned"],
  "sec.history": ["历史", "History"],
  "flag.pinned": ["已固定", "Pinned"],
  "selbar": ["已选 {n} 条", "{n} selected"],
  "selbar.copy": ["合并复制", "Merge copy"],
  "selbar.cancel": ["取消", "Cancel"],
  "panel.empty": ["点击条目查看预览", "Click a clip to preview"],
  "panel.hint": ["双击/Enter 粘贴 · Shift+Enter 纯文本 · Ctrl+点击多选", "Double-click/Enter paste · Shift+Enter plain · Ctrl+click select"],
  "panel.close": ["关闭预览", "Close preview"],
  "panel.imgnone": ["图片文件不存在", "Image file missing"],
  "panel.files": ["共 {n} 个文件", "{n} files"],
  "menu.copy": ["复制", "Copy"],
  "menu.pin": ["固定", "Pin"],
  "menu.unpin": ["取消固定", "Unpin"],
  "menu.del": ["删除", "Delete"],
  "menu.group": ["加入分组", "Add to group"],
  "toast.copied": ["已复制", "Copied"],
  "toast.merge": ["已合并复制 {n} 条", "Merged {n} clips"],
  "toast.manual": ["目标应用可能拒绝模拟粘贴,内容已在剪贴板,请手动 Ctrl+V", "Target may reject simulated paste; content is on clipboard, press Ctrl+V manually"],
  "toast.hk": ["热键已更新", "Hotkey updated"],
  "toast.dupgroup": ["分组已存在", "Group already exists"],
  "toast.dupname": ["分组名已存在", "Name already exists"],
  "toast.exported": ["已导出 {n} 条", "Exported {n} clips"],
  "toast.rec": ["按下新的热键组合,Esc 取消", "Press new hotkey combo, Esc to cancel"],
  "confirm.clear": ["确定清空全部历史?", "Clear all history?"],
  "confirm.delgroup": ["删除分组\"{n}\"?(条目本身不受影响)", "Delete group \"{n}\"? (clips are kept)"],
  "prompt.rename": ["重命名分组", "Rename group"],
  "type.image": ["图片", "Image"],
  "type.files": ["文件", "Files"],
  "type.rich": ["富文本", "Rich"],
  "type.text": ["文本", "Text"],
  "time.s": ["{n}秒前", "{n}s ago"],
  "time.m": ["{n}分钟前", "{n}m ago"],
  "time.h": ["{n}小时前", "{n}h ago"],
  "time.d": ["{n}天前", "{n}d ago"],
  "title.settings": ["管理与设置", "Settings"],
  "title.close": ["关闭", "Close"],
  "sec.stats": ["统计", "Statistics"],
  "st.total": ["总条目", "Total"],
  "st.day": ["近24小时", "Last 24h"],
  "st.week": ["近7天", "Last 7 days"],
  "st.usage": ["占用", "Usage"],
  "st.app": ["来源应用", "Source app"],
  "st.count": ["次数", "Count"],
  "sec.general": ["常规", "General"],
  "g.autostart": ["开机自启", "Launch at startup"],
  "g.dedup": ["连续复制去重", "Deduplicate consecutive copies"],
  "g.quick": ["快速粘贴(Ctrl+1~9)", "Quick paste (Ctrl+1~9)"],
  "sec.hist": ["历史", "History"],
  "h.max": ["上限条数(100~10000)", "Max clips (100~10000)"],
  "h.expire": ["过期天数(0=永久)", "Expire days (0=never)"],
  "sec.excl": ["排除", "Exclusions"],
  "e.skipimg": ["不记录图片", "Don\'t record images"],
  "e.skipfiles": ["不记录文件", "Don\'t record files"],
  "e.apps": ["排除应用(每行一个进程名,默认内置 KeePass 等密码管理器)", "Excluded apps (one process per line; password managers like KeePass preloaded)"],
  "sec.hotkeys": ["热键", "Hotkeys"],
  "a.theme": ["主题", "Theme"],
  "a.system": ["跟随系统", "System"],
  "a.dark": ["深色", "Dark"],
  "a.light": ["浅色", "Light"],
  "a.evoke": ["唤起热键", "Open hotkey"],
  "set.recording": ["按下组合键…", "Press combo…"],
  "set.quicklist": ["快速列表热键", "Quick list hotkey"],
  "set.quickcount": ["快速列表条数", "Quick list size"],
  "set.quick_mod": ["快速粘贴修饰键", "Quick paste modifier"],
  "set.lang": ["语言", "Language"],
  "sec.groups": ["分组管理", "Groups"],
  "gp.new": ["新分组名", "New group name"],
  "gp.add": ["添加", "Add"],
  "gp.rename": ["重命名", "Rename"],
  "gp.del": ["删除", "Delete"],
  "gp.empty": ["暂无分组,右键条目可加入分组", "No groups; right-click a clip to add"],
  "sec.data": ["数据", "Data"],
  "d.path": ["数据库位置", "Database location"],
  "d.export": ["导出全部为 txt", "Export all as txt"],
  // The label of the save dialog's file-type filter.
  "d.export_filter": ["文本文件", "Text files"],
  "d.clear": ["清空历史", "Clear history"],
  "toggle.dark": ["切换到深色", "Switch to dark"],
  "toggle.light": ["切换到浅色", "Switch to light"],
  "gear.title": ["管理与设置", "Settings"],
};

// The language of every text on the main page: "zh" or "en".
export const lang = ref('zh');

// Switches the language; any value but "zh" and "en" is ignored.
export function setLang(value) {
  if (value === 'zh' || value === 'en') lang.value = value;
}

// The text of `key` in the current language with each "{name}" of `params`
// replaced, first occurrence only, by the value as it is: a value such as
// "$&" is not a replacement pattern. An unknown key shows as itself.
export function t(key, params) {
  const entry = TEXTS[key];
  if (!entry) return key;
  let text = lang.value === 'en' ? entry[1] : entry[0];
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      const token = `{${name}}`;
      const at = text.indexOf(token);
      if (at >= 0) text = text.slice(0, at) + String(value) + text.slice(at + token.length);
    }
  }
  return text;
}
