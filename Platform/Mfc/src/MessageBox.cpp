/*
 * Shows message boxes, file dialogs and folder pickers through Qt, while taking requests and
 * giving answers in Win32 terms. Before opening a window, each of the three looks in one shared
 * record for an installed answerer and, if there is one, returns its answer instead. Otherwise the
 * request is turned into a modal Qt dialog, and the result is turned back into a button id or a
 * path. The record's mutex guards the answerers and the application name, and is not held while an
 * answerer or a dialog runs.
 */
#include "Mfc/MessageBox.h"

#include "Mfc/CString.h"

#include "Win32/Errors.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <mutex>

namespace
{
// The lock guards all the other fields. An empty answerer means that the real dialog is shown.
struct Seams
{
    std::mutex lock;
    MessageBoxAnswerer messageBox;
    FileDialogAnswerer fileDialog;
    FolderBrowserAnswerer folderBrowser;
    std::u16string appName;
};

Seams& TheSeams()
{
    static auto* seams = new Seams;
    return *seams;
}

// Returns a copy, so the caller runs the answerer after the lock is released. The answerer can
// then replace itself or open another box, which would deadlock on this non-recursive mutex if it
// were still held.
template <typename Answerer>
Answerer Current(Answerer Seams::*member)
{
    auto& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.lock);
    return seams.*member;
}

// The member pointer picks which answerer to swap. Passing an empty one brings the real dialog
// back.
template <typename Answerer>
void Replace(Answerer Seams::*member, Answerer answerer)
{
    auto& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.lock);
    seams.*member = std::move(answerer);
}

QString ToQt(const std::u16string& text)
{
    return CStringW(text).ToQString();
}

// Other Win32 names such as MB_ICONERROR and MB_ICONWARNING have the same values as cases listed
// here, so they need none of their own.
QMessageBox::Icon IconOf(UINT type)
{
    switch (type & MB_ICONMASK)
    {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

// The id is what the caller gets back, the ampersand in the text marks the shortcut letter, and Qt
// places the button in the row by its role.
struct ButtonText
{
    int id;
    const char* text;
    QMessageBox::ButtonRole role;
};

// A box that may be closed without a button only where a button gives that answer: the rest ignore Escape and the
// title bar's close, and show no close button.
class MessageBoxWindow : public QMessageBox
{
public:
    MessageBoxWindow(Icon icon, const QString& caption, const QString& text, QWidget* owner, bool closable)
        : QMessageBox(icon, caption, text, NoButton, owner), m_closable(closable)
    {
        // Done before the box is first shown, because changing the window flags of a shown widget
        // hides it.
        if (!closable)
            setWindowFlag(Qt::WindowCloseButtonHint, false);
    }

protected:
    // Qt chooses an escape button by itself when just one button has the reject or the No role.
    // Without this override, closing a Yes/No box would answer No, and closing Abort/Retry/Ignore
    // would answer Abort.
    void closeEvent(QCloseEvent* event) override
    {
        if (m_closable)
            QMessageBox::closeEvent(event);
        else
            event->ignore();
    }

    // Needed besides closeEvent because QMessageBox handles Escape itself by clicking its escape
    // button.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (!m_closable && event->matches(QKeySequence::Cancel))
            event->ignore();
        else
            QMessageBox::keyPressEvent(event);
    }

private:
    const bool m_closable;
};

// The order matters: the MB_DEFBUTTON flags count the buttons in it. The list is never empty, as
// MB_OK falls to the default case, and ShowMessageBox relies on that when it takes the first
// button.
std::vector<ButtonText> ButtonsOf(UINT type)
{
    switch (type & MB_TYPEMASK)
    {
    case MB_OKCANCEL: return {{IDOK, "OK", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, "&Abort", QMessageBox::RejectRole},
                {IDRETRY, "&Retry", QMessageBox::AcceptRole},
                {IDIGNORE, "&Ignore", QMessageBox::AcceptRole}};
    case MB_YESNOCANCEL:
        return {{IDYES, "&Yes", QMessageBox::YesRole},
                {IDNO, "&No", QMessageBox::NoRole},
                {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    case MB_YESNO: return {{IDYES, "&Yes", QMessageBox::YesRole}, {IDNO, "&No", QMessageBox::NoRole}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, "&Retry", QMessageBox::AcceptRole}, {IDCANCEL, "Cancel", QMessageBox::RejectRole}};
    case MB_CANCELTRYCONTINUE:
        return {{IDCANCEL, "Cancel", QMessageBox::RejectRole},
                {IDTRYAGAIN, "&Try Again", QMessageBox::AcceptRole},
                {IDCONTINUE, "&Continue", QMessageBox::AcceptRole}};
    default: return {{IDOK, "OK", QMessageBox::AcceptRole}};
    }
}
}

void SetMessageBoxAnswerer(MessageBoxAnswerer answerer)
{
    Replace(&Seams::messageBox, std::move(answerer));
}

// Returns the id of the button pressed, or 0 with the last error set when the button set is
// unknown. That check comes before the answerer, so an answerer never sees such a request. Null
// text or caption becomes an empty string.
int ShowMessageBox(QWidget* owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    // A button set the box does not know shows nothing, as the system's refuses it.
    if ((type & MB_TYPEMASK) > MB_CANCELTRYCONTINUE)
    {
        SetLastError(ERROR_INVALID_MSGBOX_STYLE);
        return 0;
    }
    MessageBoxRequest request {text != nullptr ? text : u"", caption != nullptr ? caption : u"", type};
    if (const MessageBoxAnswerer answerer = Current(&Seams::messageBox))
        return answerer(request);
    const std::vector<ButtonText> buttons = ButtonsOf(type);
    // Escape and the title bar's close answer Cancel where the box has it, and OK for a box of OK alone; a box
    // that asks Yes or No, or Abort, Retry or Ignore, waits for one of its buttons.
    const auto closeAnswer = std::find_if(buttons.begin(), buttons.end(), [&buttons](const ButtonText& button) {
        return button.id == IDCANCEL || buttons.size() == 1;
    });
    MessageBoxWindow box(IconOf(type), ToQt(request.caption), ToQt(request.text),
                         owner != nullptr ? owner : QApplication::activeWindow(), closeAnswer != buttons.end());
    // Kept in step with buttons: made[i] is the Qt button for buttons[i]. The escape button, the
    // default button and the final answer all depend on this shared index.
    std::vector<QPushButton*> made;
    for (const ButtonText& button : buttons)
        made.push_back(box.addButton(QString::fromUtf8(button.text), button.role));
    if (closeAnswer != buttons.end())
        box.setEscapeButton(made[static_cast<size_t>(closeAnswer - buttons.begin())]);
    // MB_DEFBUTTON2 to 4 name the second to fourth button; one the box does not have leaves the first.
    const size_t defaultIndex = (type & MB_DEFMASK) >> 8;
    // MB_DEFBUTTON2 is 0x100, which shifts down to index 1, the second button. MB_DEFBUTTON3 gives
    // 2, which is out of range for the two buttons of a Yes/No box and so becomes 0.
    box.setDefaultButton(made[defaultIndex < made.size() ? defaultIndex : 0]);
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i])
            return buttons[i].id;
    // Reached when the box ended without a click on one of its buttons. The answer is then the one
    // closing gives, or the first button where closing gives none.
    return closeAnswer != buttons.end() ? closeAnswer->id : buttons.front().id;
}

// Passes no owner, so ShowMessageBox uses the active window. The last argument is ignored.
int AfxMessageBox(LPCWSTR text, UINT type, UINT)
{
    return ShowMessageBox(nullptr, text, AfxGetAppName(), type);
}

// The pointer goes into the stored string, so it holds only until the next AfxSetAppName.
LPCWSTR AfxGetAppName()
{
    auto& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.lock);
    return seams.appName.c_str();
}

void AfxSetAppName(LPCWSTR name)
{
    auto& seams = TheSeams();
    std::lock_guard<std::mutex> lock(seams.lock);
    seams.appName = name != nullptr ? name : u"";
}

void SetFileDialogAnswerer(FileDialogAnswerer answerer)
{
    Replace(&Seams::fileDialog, std::move(answerer));
}

std::u16string RunFileDialog(QWidget* owner, const FileDialogRequest& request, UINT* chosenFilter)
{
    // Set before anything can return, so a cancelled dialog or an answerer leaves the caller with
    // the filter it asked for.
    if (chosenFilter != nullptr)
        *chosenFilter = request.filterIndex;
    if (const FileDialogAnswerer answerer = Current(&Seams::fileDialog))
        return answerer(request);
    QFileDialog dialog(owner, ToQt(request.title), ToQt(request.initialPath), ToQt(request.filter));
    dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!request.okText.empty())
        dialog.setLabelText(QFileDialog::Accept, ToQt(request.okText));
    // Qt adds this suffix to a typed name that has no extension.
    if (!request.defaultExtension.empty())
        dialog.setDefaultSuffix(ToQt(request.defaultExtension));
    const QStringList filters = dialog.nameFilters();
    // Filter numbers start at 1 and list positions at 0, so filterIndex 2 selects filters.at(1).
    // With 0 or a number past the end, the dialog keeps its own choice.
    if (request.filterIndex >= 1 && request.filterIndex <= static_cast<UINT>(filters.size()))
        dialog.selectNameFilter(filters.at(static_cast<int>(request.filterIndex) - 1));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // Turns the list position back into a number from 1. A filter that is not in the list leaves
    // the value set at the top.
    if (chosenFilter != nullptr && filters.contains(dialog.selectedNameFilter()))
        *chosenFilter = static_cast<UINT>(filters.indexOf(dialog.selectedNameFilter()) + 1);
    // Both file modes allow a single selection, so the first file is the whole answer.
    return CStringW(dialog.selectedFiles().front()).Text();
}

void SetFolderBrowserAnswerer(FolderBrowserAnswerer answerer)
{
    Replace(&Seams::folderBrowser, std::move(answerer));
}

// An empty result means that the picker was cancelled.
std::u16string RunFolderBrowser(QWidget* owner, const FolderBrowserRequest& request)
{
    if (const FolderBrowserAnswerer answerer = Current(&Seams::folderBrowser))
        return answerer(request);
    return CStringW(QFileDialog::getExistingDirectory(owner, ToQt(request.title), ToQt(request.startFolder))).Text();
}
