// Keys and library rows dragged with the pointer on a desktop with a window manager: real presses, moves and
// releases through XTest, so each drag leaves through the window system and comes back as its drop, as a
// person's does. The pointer moves on after every drop.

#include "tests/VeltoMac/editor/DeckPaneView.h"
#include "tests/support/OpenboxWindowManager.h"
#include "tests/support/XTestPointer.h"

#include <QPointer>
#include <QTimer>
#include <QtGlobal>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace velto {
namespace {

using test::DeckPaneView;
using test::PointerStep;
using test::XTestPointer;
using Keys = std::map<int, std::string>;
using Kind = DeckOperation::Kind;

const std::string A = "org.example.Alpha", B = "org.example.Bravo", C = "org.example.Charlie";

// What Qt warns while a test runs.
QStringList warnings;
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) warnings << text;
}

class DeckPaneDragTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::looksDisplay().empty()) manager_ = new test::OpenboxWindowManager(test::looksDisplay());
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    void SetUp() override {
        VELTO_REQUIRE_DISPLAY();
        ASSERT_TRUE(manager_->isRunning()) << manager_->failure();
        ASSERT_TRUE(pointer.isOpen());
        warnings.clear();
        previousHandler = qInstallMessageHandler(keepWarnings);
    }
    void TearDown() override { qInstallMessageHandler(previousHandler); }

    void show(int height = 900) {
        v.show(height);
        ASSERT_TRUE(test::spinUntil([&] { return v.window->view().isActive(); }));
    }
    // The item's centre on the screen.
    QPoint onScreen(QQuickItem* item) const {
        return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }
    void run(std::vector<PointerStep> steps) {
        pointer.send(std::move(steps));
        ASSERT_TRUE(test::spinUntil([&] { return pointer.sent(); }, 20000));
        v.settle(100);
    }
    // A drag from one item to another, then the pointer goes back over the start and on to the last key.
    // Where the item has a file to carry, the hand waits after the first moves until the item has taken up
    // its drag, as a person's does: a program slowed by a busy machine may take the moves in late.
    void drag(QQuickItem* from, QQuickItem* to) {
        ASSERT_TRUE(from && to);
        const QPoint start = onScreen(from), end = onScreen(to), away = onScreen(lastKey());
        auto steps = XTestPointer::drag(start.x(), start.y(), end.x(), end.y());
        std::vector<QPointer<QQuickItem>> areas;
        for (QQuickItem* inner : test::itemsOfClass(from, "QQuickItem"))
            if (!inner->property("fileUrl").toString().isEmpty()) areas.emplace_back(inner);
        std::atomic<bool> started{false};
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            for (const auto& area : areas)
                if (area && area->property("dragging").toBool()) started = true;
        });
        if (!areas.empty()) {
            watch.start(5);
            // After the move to the start, the press and three moves, well past the drag threshold.
            PointerStep wait{PointerStep::Kind::wait};
            wait.until = [&] { return started.load(); };
            steps.insert(steps.begin() + 5, std::move(wait));
        }
        for (const auto& step : XTestPointer::glide(end.x(), end.y(), start.x(), start.y()))
            steps.push_back(step);
        for (const auto& step : XTestPointer::glide(start.x(), start.y(), away.x(), away.y()))
            steps.push_back(step);
        run(std::move(steps));
        watch.stop();
        // Nothing holds on to the press: the key under the pointer shows its hover.
        EXPECT_TRUE(test::spinUntil([&] { return lastKey()->property("hovering").toBool(); }));
        for (QQuickItem* area : test::itemsOfClass(v.window->root(), "QQuickMouseArea"))
            EXPECT_FALSE(area->property("pressed").toBool())
                << area->parentItem()->objectName().toStdString();
    }
    void click(QQuickItem* item) {
        const QPoint at = onScreen(item);
        run({{PointerStep::Kind::move, at.x(), at.y()},
             {PointerStep::Kind::press},
             {PointerStep::Kind::release}});
    }
    QQuickItem* lastKey() const { return v.find("deck.cell.14"); }

    XTestPointer pointer{test::looksDisplay()};
    DeckPaneView v;
    QtMessageHandler previousHandler = nullptr;

private:
    static inline test::OpenboxWindowManager* manager_ = nullptr;
};

TEST_F(DeckPaneDragTest, ADeckKeyDraggedOntoAnotherKeyMovesOrSwaps) {
    struct Case {
        const char* what;
        int from;
        int to;
        Keys after;
    };
    // Each row starts from the deck the row before left.
    const Case cases[] = {
        {"onto an empty key it moves", 3, 7, {{7, A}, {8, B}, {9, "op:playPause"}}},
        {"onto an action key the two swap", 7, 9, {{7, "op:playPause"}, {8, B}, {9, A}}},
        {"onto another app key the two swap", 9, 8, {{7, "op:playPause"}, {8, A}, {9, B}}},
    };
    v.setDeck({DeckPaneView::appKey(3, "Alpha"), DeckPaneView::appKey(8, "Bravo"),
               DeckPaneView::actionKey(9, Kind::playPause)});
    show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drag(v.find(QString("deck.cell.%1").arg(c.from)), v.find(QString("deck.cell.%1").arg(c.to)));
        EXPECT_EQ(v.keys(), c.after);
        EXPECT_EQ(v.pane->draggingSlot(), DeckPaneState::none);
    }
    // A click after the drags selects as before.
    click(v.find("deck.cell.8"));
    EXPECT_EQ(v.pane->selectedSlot(), 8);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(DeckPaneDragTest, ADragOffTheKeysKeepsItsMarkAndAnEmptyKeyHasNothingToDrag) {
    v.setDeck({DeckPaneView::appKey(8, "Bravo")});
    show();
    // Dropped where nothing takes it: the key stays, still marked, so its file dropped later moves it.
    drag(v.find("deck.cell.8"), v.find("deck.libraryTab"));
    EXPECT_EQ(v.keys(), (Keys{{8, B}}));
    EXPECT_EQ(v.pane->draggingSlot(), 8);

    v.pane->setDraggingSlot(DeckPaneState::none);
    drag(v.find("deck.cell.0"), v.find("deck.cell.8"));
    EXPECT_EQ(v.keys(), (Keys{{8, B}}));
    EXPECT_EQ(v.pane->draggingSlot(), DeckPaneState::none);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(DeckPaneDragTest, ALibraryRowDraggedOntoAKeyPlacesItsAppThere) {
    v.setDeck({DeckPaneView::appKey(2, "Alpha")});
    show();
    // A deck drag that ended elsewhere left its mark; the row's drag clears it, so the drop makes a new key.
    v.pane->setDraggingSlot(2);
    drag(v.find("deck.library." + QString::fromStdString(C)), v.find("deck.cell.2"));
    EXPECT_EQ(v.keys(), (Keys{{2, C}}));
    drag(v.find("deck.library." + QString::fromStdString(B)), v.find("deck.cell.6"));
    EXPECT_EQ(v.keys(), (Keys{{2, C}, {6, B}}));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST_F(DeckPaneDragTest, ADockKeyDraggedOntoAnotherReordersTheDock) {
    RailLayout layout;
    layout.source = RailSource::custom;
    layout.entries = {DeckPaneView::appKey(0, "Alpha"), DeckPaneView::appKey(1, "Bravo"),
                      DeckPaneView::appKey(2, "Charlie")};
    v.t.hub().setRailLayout(UserDefaults::Value(layout));
    show();
    const auto dock = [&] {
        std::vector<std::string> out;
        for (const auto& e : v.rail().entries)
            out.push_back(e.bundleID.str());
        return out;
    };
    drag(v.find("rail.cell.0"), v.find("rail.cell.2"));
    EXPECT_EQ(dock(), (std::vector<std::string>{B, C, A}));
    drag(v.find("rail.cell.2"), v.find("rail.cell.1"));
    EXPECT_EQ(dock(), (std::vector<std::string>{B, A, C}));
    EXPECT_EQ(v.pane->draggingRailSlot(), DeckPaneState::none);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// Add and remove keep their places as the other comes and goes: clicks on the one spot add page after page,
// and never remove the page just added.
TEST_F(DeckPaneDragTest, PageButtonsKeepTheirPlaces) {
    show();
    QQuickItem* add = v.labelled("Add page");
    QQuickItem* remove = v.labelled("Remove last page");
    ASSERT_TRUE(add && remove);
    const QPoint addAt = onScreen(add);
    for (const int pages : {2, 3, 4}) {
        run({{PointerStep::Kind::move, addAt.x(), addAt.y()},
             {PointerStep::Kind::press},
             {PointerStep::Kind::release}});
        EXPECT_EQ(v.t.hub().deckLayout().pageCount, pages);
    }
    // Four pages: add is gone and remove has not moved into its place.
    EXPECT_FALSE(add->isVisible());
    const QPoint removeAt = onScreen(remove);
    EXPECT_NE(removeAt, addAt);
    click(remove);
    EXPECT_EQ(v.t.hub().deckLayout().pageCount, 3);
    EXPECT_EQ(onScreen(remove), removeAt);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

} // namespace
} // namespace velto
