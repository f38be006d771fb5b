/*
 * Opens the real form in a window and works it as a clerk would, by moving focus and choosing from
 * lists. open_form() must run before leave(), which uses the screen it stores. The look-up helpers
 * share one configuration and each changes its own address, so a test can set both; each call
 * builds a new client from it and hands that to the services.
 */
#pragma once
// The entry form inside a real App (offscreen), with the shell's harness.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>

#include <memory>
#include <string>

#include "entry/estimate_entry.h"
#include "ui/fields.h"
#include "entry/register.h"
#include "gui_harness.h"
#include "sync/services.h"
#include "sync/client.h"

namespace velmora::entry::testing {

using velmora::testing::process_events;
using velmora::testing::wait_until;

class EntryFormTest : public velmora::testing::GuiTest {
protected:
    // Background work is waited for while the screen still exists. The client goes last, because
    // the services hold a plain pointer to it.
    void TearDown() override {
        if (s_) {
            s_->wait_post_save();
            process_events();
        }
        s_ = nullptr;
        GuiTest::TearDown();
        vin_client_.reset();
    }

    EstimateEntryScreen& open_form() {
        register_entry_screen();
        make_app();
        app().show_screen("estimate_entry");
        s_ = dynamic_cast<EstimateEntryScreen*>(app().screen("estimate_entry"));
        EXPECT_NE(s_, nullptr);
        // Focus events need an active window, and leave() depends on them.
        app().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&app(), 3000));
        return *s_;
    }

    // A client whose VIN decoder is `vpic_base` (before or after open_form).
    void use_vin_decoder(const std::string& vpic_base, double timeout_scale = 1.0) {
        lookups_.vpic_api_base = vpic_base;
        use_lookups(timeout_scale);
    }
    // A client whose ZIP look-up is `zip_base`.
    void use_zip_lookup(const std::string& zip_base) {
        lookups_.zip_api_base = zip_base;
        use_lookups(1.0);
    }
    void use_lookups(double timeout_scale) {
        lookups_.api_base = "http://127.0.0.1:9";
        vin_client_ = std::make_unique<sync::ApiClient>(lookups_, creds());
        vin_client_->set_timeout_scale(timeout_scale);
        sync::set_services(&creds(), vin_client_.get());
    }

    // Focus into the field, then away from it (runs its leave handler).
    void leave(QWidget* w) {
        w->setFocus(Qt::OtherFocusReason);
        process_events();
        QWidget* away = s_->_f_notes;
        // The notes field cannot be left for itself, so the plate takes the focus instead.
        if (w == away) away = s_->_f_plate;
        away->setFocus(Qt::OtherFocusReason);
        process_events();
    }

    static std::string text(const QLineEdit* e) { return e->text().toStdString(); }

    void choose(QComboBox* box, const QString& item) {
        const int i = box->findText(item);
        // A failed ASSERT only returns from this helper; the calling test runs on.
        ASSERT_GE(i, 0) << item.toStdString();
        box->setCurrentIndex(i);
        // Qt emits activated() only for a user's choice, not for setCurrentIndex(), so it is sent
        // by hand.
        Q_EMIT box->activated(i);
    }

    EstimateEntryScreen* s_ = nullptr;
    sync::ApiConfig lookups_;
    std::unique_ptr<sync::ApiClient> vin_client_;
};

}  // namespace velmora::entry::testing
