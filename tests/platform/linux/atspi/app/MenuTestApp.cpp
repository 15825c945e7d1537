// A small Qt Widgets application with a menu bar for the menu tests: a submenu inside a submenu, a disabled
// item, an item with Ctrl+Shift+S and an item whose title follows its state. Every item that is triggered
// appends its title as a line to the file named by the first argument. While the file named by the second
// argument exists, its window takes a second and a half to tell how many children it has, as a slow app
// does part way through a walk of its tree.

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QThread>

namespace {

QString slowFlag;

class SlowWindow final : public QAccessibleWidget {
public:
    explicit SlowWindow(QWidget* window)
        : QAccessibleWidget(window, QAccessible::Window) {}
    int childCount() const override {
        if (!slowFlag.isEmpty() && QFile::exists(slowFlag)) QThread::msleep(1500);
        return QAccessibleWidget::childCount();
    }
};

QAccessibleInterface* slowWindows(const QString& className, QObject* object) {
    if (className == "QMainWindow" && object && object->isWidgetType())
        return new SlowWindow(static_cast<QWidget*>(object));
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString log = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    slowFlag = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    QAccessible::installFactory(slowWindows);
    auto record = [log](const QString& line) {
        QFile file(log);
        if (file.open(QIODevice::Append | QIODevice::Text)) file.write((line + "\n").toUtf8());
    };
    auto add = [&](QMenu* menu, const QString& title, const QKeySequence& shortcut = {}) {
        QAction* action = menu->addAction(title);
        action->setShortcut(shortcut);
        QObject::connect(action, &QAction::triggered, [record, action] { record(action->text()); });
        return action;
    };

    QMainWindow window;
    window.setWindowTitle("Velto menu test");
    window.setCentralWidget(new QLabel("Menu test"));

    QMenu* file = window.menuBar()->addMenu("File");
    add(file, "New Tab", QKeySequence("Ctrl+T"));
    add(file, "Save As\u2026", QKeySequence("Ctrl+Shift+S"));
    file->addSeparator();
    QMenu* exportMenu = file->addMenu("Export");
    QMenu* as = exportMenu->addMenu("As");
    add(as, "PDF\u2026");
    add(file, "Print\u2026", QKeySequence("Ctrl+P"))->setEnabled(false);

    QMenu* controls = window.menuBar()->addMenu("Controls");
    QAction* recording = controls->addAction("Start Recording");
    QObject::connect(recording, &QAction::triggered, [record, recording] {
        record(recording->text());
        recording->setText(recording->text() == "Start Recording" ? "Stop Recording" : "Start Recording");
    });

    window.resize(480, 320);
    window.show();
    record("ready");
    return app.exec();
}
