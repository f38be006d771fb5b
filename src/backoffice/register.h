#pragma once
// Registers the back-office screens with the shell's screen registry.

namespace velmora::backoffice {

// "doc_list": the document list.
void register_doc_list_screen();

}  // namespace velmora::backoffice
