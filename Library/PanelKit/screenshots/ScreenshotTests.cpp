// Every dialog of the kit on a real X server (Xvfb), saved as a PNG for a person to look at, and checked: each
// visible control lies inside its dialog, and each label's, button's and check box's text fits its control.

#include "GuiTest.h"
#include "PanelKit/CreateCertificateDialog.h"
#include "PanelKit/VProgressDialog.h"
#include "PanelKit/VPropertyTreeDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

namespace
{
void BuildSamplePage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QLabel(QStringLiteral("Listen on this address:"), window));
    auto* edit = new QLineEdit(QStringLiteral("0.0.0.0"), window);
    SetDlgCtrlID(edit, 100);
    layout->addWidget(edit);
    auto* check = new QCheckBox(QStringLiteral("Enable the listener"), window);
    SetDlgCtrlID(check, 101);
    layout->addWidget(check);
    layout->addStretch(1);
}
DRAVIK_DIALOG_TEMPLATE(6501, u"Server\nServer Settings", WS_CHILD, BuildSamplePage);
DRAVIK_DIALOG_TEMPLATE(6502, u"Listen Addresses\nAddresses the Server Listens On", WS_CHILD, BuildSamplePage);

// What is wrong with the window's controls, one line each.
std::string Faults(QWidget* window)
{
    std::string faults;
    const QRect bounds = window->rect();
    for (QWidget* control : window->findChildren<QWidget*>())
    {
        if (!control->isVisibleTo(window) || control->isWindow())
            continue;
        const QString name = QString::fromUtf8(control->metaObject()->className()) + " " +
                             QString::number(GetDlgCtrlID(control));
        const QRect placed(control->mapTo(window, QPoint(0, 0)), control->size());
        if (!bounds.contains(placed))
            faults += "outside the dialog: " + name.toStdString() + "\n";
        QString text;
        int room = control->contentsRect().width();
        if (auto* label = qobject_cast<QLabel*>(control))
        {
            if (label->wordWrap())
            {
                if (label->heightForWidth(label->width()) > label->height())
                    faults += "text cut: " + name.toStdString() + "\n";
                continue;
            }
            // An ampersand marks the key of a label with a buddy; without one it would show.
            if (label->buddy() == nullptr && label->text().contains(QLatin1Char('&')))
                faults += "ampersand shown: " + name.toStdString() + "\n";
            text = label->text().remove(QLatin1Char('&'));
        }
        else if (auto* button = qobject_cast<QAbstractButton*>(control))
        {
            text = button->text().remove(QLatin1Char('&'));
            // A check box's text starts after its box.
            if (qobject_cast<QCheckBox*>(control) != nullptr)
                room -= 20;
        }
        if (!text.isEmpty() && control->fontMetrics().horizontalAdvance(text) > room)
            faults += "text cut: " + name.toStdString() + " \"" + text.toStdString() + "\"\n";
    }
    return faults;
}

// Opens the dialog, saves its picture and checks it, then closes it.
void Check(const char* name, CDialog& dialog, const std::function<void()>& close)
{
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        QTest::qWait(50);
        const QString folder = QString::fromUtf8(DRAVIK_SCREENSHOT_FOLDER);
        QDir().mkpath(folder);
        EXPECT_TRUE(window->grab().save(folder + "/" + name + ".png"));
        EXPECT_EQ(Faults(window), "") << name;
        close();
    });
    dialog.DoModal();
}

TEST(Screenshots, EveryDialogOfTheKit)
{
    for (int layout = 0; layout < 3; ++layout)
    {
        VPropertyTreeDialog dialog(u"Server Options", layout, nullptr);
        VPropertyTreePage server(6501);
        VPropertyTreePage listen(6502);
        dialog.AddPage(&server);
        server.AddPage(&listen);
        const std::string name = "PropertyTreeDialog-" + std::to_string(layout);
        Check(name.c_str(), dialog, [&] { dialog.EndDialog(IDCANCEL); });
    }
    CreateCertificateDialog certificate(u"/tmp/server.pfx", 6);
    Check("CreateCertificateDialog", certificate, [&] { certificate.EndDialog(IDCANCEL); });
    for (const bool titled : {false, true})
    {
        VProgressDialog progress(VUnicodeString(u"Generating the key. This takes a moment."),
                                 VUnicodeString(titled ? u"Generating" : u""));
        Check(titled ? "ProgressDialog" : "ProgressDialog-NoTitle", progress, [&] { progress.EndDialog(IDOK); });
    }
}
}
