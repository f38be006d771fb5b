#include "shell/all_screens.h"

#include "backoffice/register.h"
#include "entry/register.h"
#include "master/register.h"
#include "shell/app.h"

namespace velmora::shell {

void register_all_screens() {
    // A name left out gets its empty frame with the header bar.
    backoffice::register_doc_list_screen();
    backoffice::register_customers_screen();
    backoffice::register_settings_screen();
    backoffice::register_reports_screen();
    backoffice::register_account_screen();
    entry::register_entry_screen();
    master::register_master_screen();
}

}  // namespace velmora::shell
