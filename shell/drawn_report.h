// For benchmarks: reports on standard output the moment a web view has drawn
// a page. Once an element matching a CSS selector exists in the main frame,
// the page's next animation frame (the one that paints it) posts a message,
// and the program prints "drawn <CLOCK_MONOTONIC nanoseconds>" once. The
// desktop program does this when HALVANE_TEST_REPORT_DRAWN holds a selector;
// the bare window the start benchmark compares it with does the same, so
// both are measured to one point.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace halvane::shell {

inline void report_drawn_when(WebKitWebView* view, const std::string& selector) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  static bool reported = false;
  g_signal_connect(manager, "script-message-received::halvaneDrawn",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     if (reported) return;
                     reported = true;
                     timespec now{};
                     clock_gettime(CLOCK_MONOTONIC, &now);
                     std::printf("drawn %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                     std::fflush(stdout);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "halvaneDrawn");
  const std::string script =
      "(() => {\n"
      "  const selector = " + nlohmann::json(selector).dump() + ";\n"
      "  const report = () => requestAnimationFrame(() => window.webkit.messageHandlers.halvaneDrawn.postMessage(''));\n"
      "  if (document.querySelector(selector)) return report();\n"
      "  const watch = new MutationObserver(() => {\n"
      "    if (!document.querySelector(selector)) return;\n"
      "    watch.disconnect();\n"
      "    report();\n"
      "  });\n"
      "  watch.observe(document, {childList: true, subtree: true});\n"
      "})();";
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace halvane::shell
