#pragma once
// Events the service refused for good: the list, with a way to queue the
// selected ones again (built anew from what is stored now).
#include <QDialog>
#include <cstdint>
#include <vector>

#include "store/db.h"

class QTableWidget;

namespace velmora::backoffice {

class RejectedEventsDialog final : public QDialog {
    Q_OBJECT

public:
    RejectedEventsDialog(store::Db& db, QWidget* parent = nullptr);

    void reload();
    // Queues the selected rows again; returns how many were queued.
    int queue_selected_again();
    QTableWidget* table() const { return table_; }

private:
    store::Db& db_;
    QTableWidget* table_ = nullptr;
    std::vector<std::int64_t> ids_;  // outbox_rejected id per table row
};

}  // namespace velmora::backoffice
