/*
 * Passes a file to the desktop's registered program. On Windows both verbs go through one
 * ShellExecuteW helper; elsewhere opening goes through Qt and printing is refused. The result
 * tells only whether the request was accepted, not whether the other program finished its work.
 */
#include "platform/shell_verbs.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace velmora::platform {

#ifdef _WIN32
namespace {
bool shell_verb(const wchar_t* verb, const std::string& utf8_path) {
    // The wide call needs UTF-16, so names outside the ANSI code page survive.
    const std::wstring file = QString::fromStdString(utf8_path).toStdWString();
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, verb, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW returns a value above 32 on success; 2, for instance, means the file was not
    // found.
    return rc > 32;
}
}  // namespace

bool shell_print(const std::string& utf8_path) { return shell_verb(L"print", utf8_path); }
bool shell_open(const std::string& utf8_path) { return shell_verb(L"open", utf8_path); }
std::string sumatra_fixed_location() { return "C:\\Program Files\\SumatraPDF\\SumatraPDF.exe"; }
#else
bool shell_print(const std::string&) { return false; }

bool shell_open(const std::string& utf8_path) {
    // fromLocalFile treats the text as a path, so a '#' in a file name does not start a URL
    // fragment.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(utf8_path)));
}

// The Windows location, so the lookup reads the same everywhere; it never
// exists here.
std::string sumatra_fixed_location() { return "C:\\Program Files\\SumatraPDF\\SumatraPDF.exe"; }
#endif

}  // namespace velmora::platform
