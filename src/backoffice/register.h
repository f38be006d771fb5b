#pragma once
// Registers the back-office screens with the shell's screen registry.

namespace velmora::backoffice {

// "doc_list": the document list.
void register_doc_list_screen();
// "customers": the customer book.
void register_customers_screen();
// "settings": the settings screen and its four pages.
void register_settings_screen();
// "reports": the sales reports.
void register_reports_screen();
// "account_setup": the fleet accounts.
void register_account_screen();

}  // namespace velmora::backoffice
