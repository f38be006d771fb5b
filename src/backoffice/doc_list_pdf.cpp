/*
 * Defines one function that ignores both arguments and returns at once.
 */
#include "backoffice/doc_list_pdf.h"

#include "shell/app.h"

namespace velmora::backoffice {

void open_invoice_pdf(shell::App& app, const std::string& invoice_id) {
    (void)app;
    (void)invoice_id;
}

}  // namespace velmora::backoffice
