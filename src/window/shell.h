#pragma once

// The parts of the window that do not need GTK: how a web-view request
// becomes a server request, and what the native hooks ask for.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/http.h"
#include "desktop/server.h"

namespace window {

// The page lives at plays://app/; every request of the web view under that
// scheme goes to the server.
inline constexpr std::string_view kScheme = "plays";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kStartURL = "plays://app/";

// The title and text of the close guard's message box.
inline constexpr std::string_view kBusyTitle = "正在操作设备 / Device busy";
inline constexpr std::string_view kBusyText =
    "请等待刷机或恢复出厂完成后再关闭窗口，否则设备可能无法启动。\n"
    "Wait for flashing or the factory restore to finish before closing.";

// Serves one request of the web view: `uri` is the full plays:// address.
// Only the host "app" is ours (others get 403 "Invalid Host", as on the
// loopback listener); the path is percent-decoded and the query kept raw, so
// the server sees what the loopback listener would give it. HEAD answers
// carry no body.
desktop::Response ServeScheme(const desktop::Server& server, std::string method, std::string_view uri,
                              desktop::Headers headers, std::string body, base::Ctx ctx);

// The scheme's own refusal with `status`: its reason phrase as plain text,
// with the headers every answer of the program carries.
desktop::Response SchemeRefusal(int status, std::string_view message = {});

// What a native picker shows.
struct PickerSpec {
  std::string title;
  bool folder = false;
  std::string startFolder;  // empty: the toolkit's default
  std::string filterName;   // empty: no filter
  std::vector<std::string> patterns;
};

PickerSpec FolderPicker(const std::string& title, const std::string& current);
PickerSpec FirmwarePicker(const std::string& title);
PickerSpec ImagePicker(const std::string& title);

// Checks a URL before it is handed to the system's opener: only http and
// https addresses leave the program, so a page can never make it launch a
// local file or another scheme's handler.
base::Result<> CheckWebURL(std::string_view url);

}  // namespace window
