// The chat page: the HTML, CSS and JavaScript in examples/chat/page/, which
// the chat port serves to browsers (web_member.h).
//
// They are built into the program: CMake copies each file into a string of
// chat_page.cpp (from chat_page.cpp.in) when it configures, and again
// whenever one of them changes. So the program serves the page it was built
// with, from whatever directory it runs and wherever it is installed, with
// nothing beside it to find or keep in step, and no path from a request
// ever reaches the file system. The files stay plain files to edit; there
// is no build step for the page itself and nothing it loads from elsewhere.
#ifndef ASYNCHAT_EXAMPLES_CHAT_CHAT_PAGE_H_
#define ASYNCHAT_EXAMPLES_CHAT_CHAT_PAGE_H_

#include <string_view>

struct page_file {
  std::string_view path;  // as requested: "/", "/chat.css", "/chat.js"
  std::string_view content_type;
  std::string_view body;
};

// The file served at path (a request target without its query), or
// nullptr. The file lives as long as the program.
const page_file* find_page_file(std::string_view path);

#endif  // ASYNCHAT_EXAMPLES_CHAT_CHAT_PAGE_H_
