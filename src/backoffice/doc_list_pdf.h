#pragma once
// Viewing a document from the list: regenerate its PDF and open the viewer
// without printing.
#include <string>

namespace velmora::shell {
class App;
}

namespace velmora::backoffice {

void open_invoice_pdf(shell::App& app, const std::string& invoice_id);

}  // namespace velmora::backoffice
