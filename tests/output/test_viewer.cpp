// The viewer windows and the printer page, offscreen.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <fstream>
#include <functional>

#include "output/pdf_draw.h"
#include "output/printer_settings.h"
#include "output/viewer.h"
#include "recording_dialogs.h"
#include "store/settings.h"
#include "support.h"

namespace velmora::output::testing {
namespace {

// One call of the replaced print function. The widget argument is dropped, so tests compare only
// the path, the printer name and the number of copies.
struct PrintCall {
    std::string path, printer;
    int copies;
};

class ViewerTest : public OutputTest {
protected:
    void SetUp() override {
        OutputTest::SetUp();
        two_pages_ = pdf("two.pdf");
        PdfDocument doc;
        for (const char* t : {"PAGE ONE", "PAGE TWO"}) {
            doc.add_page();
            doc.text(doc.helvetica_bold(), 40, 72, 600, t);
        }
        doc.save(two_pages_);
    }
    void TearDown() override {
        // The viewers are opened without a parent, so nothing else deletes them. topLevelWidgets()
        // returns a list of its own, which stays valid while the windows go. They go before the
        // base class tears down, because report viewers were given its database.
        for (QWidget* w : QApplication::topLevelWidgets()) delete w;
        OutputTest::TearDown();
    }
    // Sets the canvas to the given width and renders now.
    static void render_at(PdfViewerWindow* w, int canvas_width, int window_height = 900) {
        // The part of the window width that the viewport does not get, such as margins and scroll
        // bar. It is taken as constant: with 30 pixels extra, a canvas of 400 needs a window of
        // 430. The assertion below checks that this held.
        const int extra = w->width() - w->canvas()->viewport()->width();
        w->resize(canvas_width + extra, window_height);
        QApplication::processEvents();
        ASSERT_EQ(w->canvas()->viewport()->width(), canvas_width);
        // Renders directly instead of waiting for the delayed render that follows a resize.
        w->render_pages();
    }
    void record_prints(PdfViewerWindow* w) {
        // The lambda keeps a pointer to the fixture, so the window must not print after the
        // fixture is gone; TearDown deletes the windows first.
        w->set_print_function([this](const std::string& p, const std::string& n, int c, QWidget*) {
            prints_.push_back({p, n, c});
        });
    }
    std::string two_pages_;
    std::vector<PrintCall> prints_;
};

TEST_F(ViewerTest, ZoomPositionsAndScrollRegionFollowTheCanvasWidth) {
    auto* w = _show_pdf_viewer(nullptr, two_pages_, store::default_printer());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Invoice — two.pdf"));
    struct Case {
        int width;
        double zoom;
    };
    // The zoom is the canvas width less 20, divided by the page width of 612, kept between 1.0 and
    // 2.5. 632 gives exactly 1.0 and 800 gives 780 / 612; 400 would give 0.62 and is raised to
    // 1.0, and 2000 would give 3.24 and is cut to 2.5.
    for (const Case c : {Case{400, 1.0}, Case{632, 1.0}, Case{800, 780.0 / 612}, Case{2000, 2.5}}) {
        SCOPED_TRACE(c.width);
        render_at(w, c.width);
        ASSERT_EQ(w->page_frames().size(), 2u);
        // The first page starts 10 pixels down and 16 pixels follow each page, the last one
        // included. At zoom 1.0 the pages start at 10 and 818, and the scroll region is 1626 high.
        int y = 10;
        for (const auto& f : w->page_frames()) {
            EXPECT_NEAR(f.zoom, c.zoom, 1e-9);
            EXPECT_NEAR(f.image.width(), 612 * c.zoom, 1.0);
            EXPECT_NEAR(f.image.height(), 792 * c.zoom, 1.0);
            // Rounding is downwards, which matters once the page is wider than the canvas: (400 -
            // 613) / 2.0 is -106.5 and gives -107, where a plain cast would give -106.
            EXPECT_EQ(f.image.x(), static_cast<int>(std::floor((c.width - f.image.width()) / 2.0)));
            EXPECT_EQ(f.image.y(), y);
            y += f.image.height() + 16;
        }
        EXPECT_EQ(w->scroll_region(), QRectF(0, 0, c.width, y));
        EXPECT_EQ(w->canvas()->horizontalScrollBar()->maximum(), 0);  // never scrolls sideways
    }
    // Narrow: the page is cut at both sides.
    render_at(w, 400);
    EXPECT_LT(w->page_frames()[0].image.x(), 0);
}

TEST_F(ViewerTest, WindowsOpenAtTheirSizesWithTheirButtonsAndAGreyCanvas) {
    struct Case {
        // A function and not a window, so that each window opens only when its turn comes and its
        // render delay starts then.
        std::function<PdfViewerWindow*()> open;
        QSize size;
        QStringList buttons;  // left to right
        int first_render_ms;
    };
    const std::vector<Case> cases = {
        {[&] { return _show_pdf_viewer(nullptr, two_pages_, store::default_printer()); }, QSize(680, 900),
         {QStringLiteral("🖨  Print"), QStringLiteral("◀"), QStringLiteral("▶")}, 100},
        {[&] { return _show_report_viewer(nullptr, *db_, two_pages_); }, QSize(700, 920),
         {QStringLiteral("🖨  Print"), QStringLiteral("Open in System Viewer")}, 120},
    };
    for (const auto& c : cases) {
        PdfViewerWindow* w = c.open();
        SCOPED_TRACE(w->windowTitle().toStdString());
        EXPECT_EQ(w->size(), c.size);
        // Looks 50 ms before the render is due, at 50 ms for the invoice viewer and 70 ms for the
        // report viewer, and again 150 ms later, well after it.
        QTest::qWait(c.first_render_ms - 50);
        EXPECT_EQ(w->render_count(), 0);
        QTest::qWait(150);
        // At least one, since the resize that comes with opening may already have added a second
        // render.
        EXPECT_GE(w->render_count(), 1);

        auto buttons = w->findChildren<QPushButton*>();
        // findChildren also returns hidden buttons, and in no left-to-right order, so the list is
        // filtered and then sorted by position before the texts are compared.
        buttons.removeIf([](QPushButton* b) { return !b->isVisible(); });
        std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
        QStringList texts;
        for (auto* b : buttons) texts << b->text();
        EXPECT_EQ(texts, c.buttons);
        EXPECT_EQ(w->print_button()->x(), 8);
        if (c.buttons.size() == 2) {  // 4 pixels on each side of the second button
            EXPECT_EQ(buttons[1]->x() - (buttons[0]->x() + buttons[0]->width()), 4);
        } else {
            // The invoice viewer, with three visible buttons, has a wider gap after Print than the
            // report viewer.
            EXPECT_EQ(buttons[1]->x() - (buttons[0]->x() + buttons[0]->width()), 8);
        }

        PdfCanvas* canvas = w->canvas();
        EXPECT_EQ(canvas->backgroundBrush().color(), QColor(0x88, 0x88, 0x88));
        EXPECT_EQ(canvas->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(canvas->frameShape(), QFrame::NoFrame);
        // With the bar always there, the viewport width does not depend on how long the document
        // is, which render_at relies on.
        EXPECT_EQ(canvas->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // Mapped to window coordinates, so the three checks below measure the left, right and
        // bottom margins even if the canvas sits inside another widget.
        const QPoint at = canvas->mapTo(w, QPoint(0, 0));
        EXPECT_EQ(at.x(), 8);
        EXPECT_EQ(w->width() - (at.x() + canvas->width()), 8);
        EXPECT_EQ(w->height() - (at.y() + canvas->height()), 8);
    }
}

TEST_F(ViewerTest, ResizesRenderOnce200msAfterTheLast) {
    auto* w = _show_pdf_viewer(nullptr, two_pages_, store::default_printer());
    QTest::qWait(450);  // the opening render and the first resize render are done
    const int before = w->render_count();
    // Each resize comes 60 ms after the one before, inside the 200 ms delay, and has a new width
    // so that it counts as a resize. The first check is about 60 ms after the last resize, the
    // second about 410 ms after it.
    for (int i = 0; i < 4; ++i) {
        w->resize(600 + 20 * i, 900);
        QTest::qWait(60);
    }
    EXPECT_EQ(w->render_count(), before);
    QTest::qWait(350);
    EXPECT_EQ(w->render_count(), before + 1);
}

TEST_F(ViewerTest, AutoPrintRunsOnceAfterTheFirstRender) {
    Json setting = store::default_printer();
    setting["printer_name"] = "Counter";
    setting["copies"] = 2;
    auto* w = _show_pdf_viewer(nullptr, two_pages_, setting, true);
    // Set before any event is processed, so the automatic print cannot reach the real print
    // function.
    record_prints(w);
    QElapsedTimer t;
    t.start();
    while (prints_.empty() && t.elapsed() < 3000) QTest::qWait(10);
    ASSERT_EQ(prints_.size(), 1u);
    // The clock starts just after the window opens, so the 500 ms in total are checked with 50 ms
    // of slack.
    EXPECT_GE(t.elapsed(), 450);  // 100 ms to the render, 400 ms after it
    EXPECT_EQ(prints_[0].path, two_pages_);
    EXPECT_EQ(prints_[0].printer, "Counter");
    EXPECT_EQ(prints_[0].copies, 2);
    // Each wait of 300 ms outlasts the resize delay, so the page is rendered again each time;
    // these later renders must not print.
    for (int i = 0; i < 3; ++i) {
        w->resize(700 + 50 * i, 900);
        QTest::qWait(300);
    }
    EXPECT_EQ(prints_.size(), 1u);

    // The same setting with the last argument false: waiting 800 ms, well past the 500 ms an
    // automatic print takes, must bring nothing.
    auto* plain = _show_pdf_viewer(nullptr, two_pages_, setting, false);
    std::vector<PrintCall> none;
    plain->set_print_function([&](const std::string& p, const std::string& n, int c, QWidget*) {
        none.push_back({p, n, c});
    });
    QTest::qWait(800);
    EXPECT_TRUE(none.empty());
}

TEST_F(ViewerTest, PageButtonsScrollAndTheLabelFollows) {
    auto* w = _show_pdf_viewer(nullptr, two_pages_, store::default_printer());
    // A window this low cannot show a whole page, so moving to page two has to scroll.
    render_at(w, 660, 700);
    ASSERT_TRUE(w->prev_button()->isVisible());
    EXPECT_EQ(w->page_label()->text(), QStringLiteral("Page 1 of 2"));
    QTest::mouseClick(w->next_button(), Qt::LeftButton);
    // The target is 10 pixels above the page, so the margin stays in view. For page one, which
    // starts at 10, this gives the 0 expected below.
    EXPECT_EQ(w->canvas()->verticalScrollBar()->value(), w->page_frames()[1].image.top() - 10);
    EXPECT_EQ(w->page_label()->text(), QStringLiteral("Page 2 of 2"));
    QTest::mouseClick(w->next_button(), Qt::LeftButton);  // stays on the last
    EXPECT_EQ(w->page_label()->text(), QStringLiteral("Page 2 of 2"));
    QTest::mouseClick(w->prev_button(), Qt::LeftButton);
    EXPECT_EQ(w->canvas()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(w->page_label()->text(), QStringLiteral("Page 1 of 2"));
    // Scrolling by hand updates the label as well.
    w->canvas()->verticalScrollBar()->setValue(w->page_frames()[1].image.top());
    EXPECT_EQ(w->page_label()->text(), QStringLiteral("Page 2 of 2"));

    // One page: no page controls.
    const std::string one = pdf("one.pdf");
    {
        PdfDocument doc;
        doc.add_page();
        doc.save(one);
    }
    auto* single = _show_pdf_viewer(nullptr, one, store::default_printer());
    render_at(single, 660);
    EXPECT_FALSE(single->next_button()->isVisible());
}

TEST_F(ViewerTest, WheelNotchScrollsATenthOfTheView) {
    auto* w = _show_pdf_viewer(nullptr, two_pages_, store::default_printer());
    render_at(w, 660, 700);
    auto* bar = w->canvas()->verticalScrollBar();
    // Starts away from both ends, so that no step is cut off by the limits of the bar.
    bar->setValue(500);
    const int step = w->canvas()->viewport()->height() / 10;
    // Sends a wheel event straight to the viewport. It is handled before sendEvent returns, so the
    // bar can be read at once. Qt counts 120 per notch, and negative values scroll down.
    auto wheel = [&](int delta) {
        const QPointF pos(100, 100);
        QWheelEvent e(pos, w->canvas()->viewport()->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->canvas()->viewport(), &e);
    };
    wheel(-120);
    EXPECT_EQ(bar->value(), 500 + step);
    // Two notches up from 500 + step, which ends at 500 - step.
    wheel(240);
    EXPECT_EQ(bar->value(), 500 - step);
    wheel(60);  // less than a notch
    EXPECT_EQ(bar->value(), 500 - step);
}

TEST_F(ViewerTest, DamagedFileShowsTheErrorAndPrintStillWorks) {
    const std::string bad = pdf("bad.pdf");
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the viewer opens it.
    std::ofstream(bad) << "garbage";
    auto* w = _show_pdf_viewer(nullptr, bad, store::default_printer());
    record_prints(w);
    render_at(w, 660);
    EXPECT_TRUE(w->error_text().startsWith(QStringLiteral("Error rendering PDF: "))) << w->error_text().toStdString();
    EXPECT_TRUE(w->page_frames().empty());
    // Printing hands over the file path and does not depend on a rendered page.
    QTest::mouseClick(w->print_button(), Qt::LeftButton);
    EXPECT_EQ(prints_.size(), 1u);

    auto* r = _show_report_viewer(nullptr, *db_, bad, QStringLiteral("DAILY SALES"));
    EXPECT_EQ(r->windowTitle(), QStringLiteral("DAILY SALES"));
    render_at(r, 680);
    // The report viewer puts a line break after the colon, where the invoice viewer has a space.
    EXPECT_TRUE(r->error_text().startsWith(QStringLiteral("Error rendering PDF:\n")));
}

TEST_F(ViewerTest, ReportViewerReadsThePrinterSettingAtPrintTime) {
    Json s = store::default_printer();
    s["printer_name"] = "First";
    s["copies"] = 1;
    store::set_printer_setting(*db_, s);
    auto* report = _show_report_viewer(nullptr, *db_, two_pages_);
    EXPECT_EQ(report->windowTitle(), QStringLiteral("Report"));
    // The invoice viewer is given the setting itself, the report viewer above only the database. A
    // change made after both are open therefore reaches the report alone, as the four checks at
    // the end show.
    auto* invoice = _show_pdf_viewer(nullptr, two_pages_, store::get_printer_setting(*db_));
    std::vector<PrintCall> calls;
    auto rec = [&](const std::string& p, const std::string& n, int c, QWidget*) { calls.push_back({p, n, c}); };
    report->set_print_function(rec);
    invoice->set_print_function(rec);

    s["printer_name"] = "Second";
    s["copies"] = 3;
    store::set_printer_setting(*db_, s);
    report->print();
    invoice->print();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].printer, "Second");
    EXPECT_EQ(calls[0].copies, 3);
    EXPECT_EQ(calls[1].printer, "First");
    EXPECT_EQ(calls[1].copies, 1);
}

TEST_F(ViewerTest, OpeningADocumentRegeneratesItsPdf) {
    ScopedDialogs dialogs;
    const std::string inv_dir = (dir_ / "Invoices").string();
    const std::string id = add_invoice({{"company_name", "ACME TRUCKING"}, {"invoice_date", "2025-03-14"}});
    // The name is built from the company and the date, with the space and the dashes turned into
    // underscores.
    const std::string file = inv_dir + "/invoice_ACME_TRUCKING_2025_03_14.pdf";
    auto* w1 = _open_pdf_for_invoice(nullptr, *db_, inv_dir, id);
    ASSERT_NE(w1, nullptr);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(w1->windowTitle(), QStringLiteral("Invoice — invoice_ACME_TRUCKING_2025_03_14.pdf"));
    // With the file gone, its return can only come from the second call writing it again.
    std::filesystem::remove(file);
    auto* w2 = _open_selected_pdf(nullptr, *db_, inv_dir, id);
    ASSERT_NE(w2, nullptr);
    EXPECT_NE(w1, w2);
    EXPECT_TRUE(std::filesystem::exists(file));
    render_at(w2, 660);
    EXPECT_EQ(w2->page_frames().size(), 1u);

    // An empty id and an unknown id both give no window and no message; only a failed write below
    // shows a box.
    EXPECT_EQ(_open_selected_pdf(nullptr, *db_, inv_dir, ""), nullptr);
    EXPECT_EQ(_open_pdf_for_invoice(nullptr, *db_, inv_dir, "missing"), nullptr);
    EXPECT_TRUE(dialogs.messages.empty());

    // A folder that cannot be written: the error box, no window.
    std::ofstream(dir_ / "blocker") << "x";
    // A regular file stands where the folder should be, so nothing can be created below it,
    // whatever rights the user has.
    EXPECT_EQ(_open_pdf_for_invoice(nullptr, *db_, (dir_ / "blocker").string(), id), nullptr);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(dialogs.messages[0].text.startsWith(QStringLiteral("Could not generate PDF.")));
}

class PrinterPageTest : public OutputTest {};

TEST_F(PrinterPageTest, BuildingStoresTheFirstPrinterAndPlaceholderIsNeverStored) {
    {
        // The last argument supplies the printer names, so the test does not depend on the
        // printers of the machine.
        PrinterSettingsPage page(*db_, nullptr, [] { return QStringList{}; });
        EXPECT_EQ(page.printer_list()->count(), 1);
        EXPECT_EQ(page.printer_list()->currentText(), PrinterSettingsPage::no_printers_text());
        EXPECT_FALSE(page.printer_list()->isEnabled());  // mode pdf
        const Json s = store::get_printer_setting(*db_);
        EXPECT_EQ(s["printer_name"], "");
        EXPECT_EQ(s["mode"], "pdf");
    }
    // The stored name is still empty after the first page, so building this one stores the first
    // printer without a click on Save.
    PrinterSettingsPage page(*db_, nullptr, [] { return QStringList{"P1", "P2"}; });
    EXPECT_EQ(store::get_printer_setting(*db_)["printer_name"], "P1");
    // The radio button stores at once.
    page.printer_button()->click();
    EXPECT_TRUE(page.printer_list()->isEnabled());
    EXPECT_EQ(store::get_printer_setting(*db_)["mode"], "printer");
    page.pdf_button()->click();
    EXPECT_EQ(store::get_printer_setting(*db_)["mode"], "pdf");
}

TEST_F(PrinterPageTest, StoredPrinterStaysUntilRefresh) {
    Json s = store::default_printer();
    s["printer_name"] = "OLD";
    s["copies"] = 4;
    s["auto_print"] = true;
    s["mode"] = "printer";
    // A key the page does not know; it must survive the page being built.
    s["extra"] = "kept";
    store::set_printer_setting(*db_, s);
    PrinterSettingsPage page(*db_, nullptr, [] { return QStringList{"P1", "P2"}; });
    EXPECT_EQ(page.printer_list()->currentText(), "OLD");
    EXPECT_EQ(page.copies_box()->value(), 4);
    EXPECT_TRUE(page.auto_print_box()->isChecked());
    EXPECT_TRUE(page.printer_button()->isChecked());
    EXPECT_EQ(store::get_printer_setting(*db_)["printer_name"], "OLD");
    EXPECT_EQ(store::get_printer_setting(*db_)["extra"], "kept");
    page.refresh_button()->click();
    // "OLD" is not among the names supplied, so refreshing drops it and selects the first one.
    EXPECT_EQ(page.printer_list()->currentText(), "P1");
    EXPECT_EQ(page.printer_list()->count(), 2);
}

TEST_F(PrinterPageTest, SaveStoresAndConfirmsButNotWithBadCopies) {
    ScopedDialogs dialogs;
    PrinterSettingsPage page(*db_, nullptr, [] { return QStringList{"P1", "P2"}; });
    page.printer_list()->setCurrentIndex(1);
    page.copies_box()->setValue(7);
    page.auto_print_box()->setChecked(true);
    page.save_button()->click();
    const Json s = store::get_printer_setting(*db_);
    EXPECT_EQ(s["printer_name"], "P2");
    EXPECT_EQ(s["copies"], 7);
    EXPECT_EQ(s["auto_print"], true);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].title, QStringLiteral("Saved"));
    EXPECT_EQ(dialogs.messages[0].text, QStringLiteral("Printer settings saved."));

    // Empties the editor inside the spin box, since setValue can only enter a number.
    page.copies_box()->findChild<QLineEdit*>()->setText(QString());
    // Selects P1, so a save that went through by mistake would show in the stored name.
    page.printer_list()->setCurrentIndex(0);
    page.save_button()->click();
    EXPECT_EQ(store::get_printer_setting(*db_)["printer_name"], "P2");
    EXPECT_EQ(dialogs.messages.size(), 1u);
}

}  // namespace
}  // namespace velmora::output::testing
