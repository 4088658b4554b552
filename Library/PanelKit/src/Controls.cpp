/*
 * Implements Qt-backed controls with an MFC-like interface: a scrolling check list, a password
 * field, a line edit with a clear button, a single-column list box and a clickable link. A control
 * object wraps a widget; where Qt events are needed, a small surface or event filter owned by that
 * widget passes them back through a reference, so the control object has to outlive its widget. In
 * the check list, clicks go through hit testing to SetCheckState and then to the change callback,
 * while Paint reads the same rows, columns and first visible row. Create comes before use of the
 * check list, and columns come before items.
 */
#include "PanelKit/Controls.h"

#include "Mfc/DialogTemplate.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/ShellHelpers.h"

#include <QClipboard>
#include <QAction>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QTreeWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

namespace
{
// The check list's surface: it paints through its control object and hands it the clicks.
class CheckListSurface : public QWidget
{
public:
    CheckListSurface(VCheckListBox& owner, QWidget* parent) : QWidget(parent), m_owner(owner) {}

protected:
    void paintEvent(QPaintEvent*) override { m_owner.Paint(this); }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Other buttons are ignored here, and the box toggles on release, not on press.
        if (event->button() == Qt::LeftButton)
            m_owner.OnLButtonUp(event->pos());
    }

private:
    VCheckListBox& m_owner;
};

// The control character a Ctrl key makes (Ctrl+A 1 ... Ctrl+Z 26, Ctrl+[ 27 ... Ctrl+_ 31); 0 for other keys.
int ControlCharacterOf(int key)
{
    // Qt's letter keys are consecutive, so Ctrl+C gives Key_C - Key_A + 1 = 3.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return key - Qt::Key_A + 1;
    switch (key)
    {
    case Qt::Key_BracketLeft: return 27;
    case Qt::Key_Backslash: return 28;
    case Qt::Key_BracketRight: return 29;
    case Qt::Key_AsciiCircum: return 30;
    case Qt::Key_Underscore: return 31;
    default: return 0;
    }
}

// Control characters other than backspace and Ctrl+V are typed into the password, not taken as commands.
class PasswordFilter : public QObject
{
public:
    using QObject::QObject;

    // One Ctrl key arrives twice: first as ShortcutOverride, which is accepted so that Qt goes on
    // to deliver it as a key press instead of firing a shortcut, then as KeyPress, which inserts
    // the character. Returning true keeps the line edit from also running its own command.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit == nullptr)
            return false;
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const int character = (key->modifiers() & Qt::ControlModifier) != 0 ? ControlCharacterOf(key->key()) : 0;
        // 0 covers plain typing and keys without a control character, 8 is Ctrl+H and 22 is
        // Ctrl+V; these go on to the line edit. Ctrl+A, by contrast, becomes character 1 in the
        // text and does not select all.
        if (character == 0 || character == 8 || character == 22)
            return false;
        if (event->type() == QEvent::ShortcutOverride)
        {
            event->accept();
            return true;
        }
        // Like ordinary typing, insert replaces the selected text.
        edit->insert(QString(QChar(character)));
        return true;
    }
};

// A link's clicks and context menu, handed to its control object.
class LinkFilter : public QObject
{
public:
    // The parent is the filtered label, so the filter is freed with it; the owner is held by
    // reference and not owned.
    LinkFilter(VStaticURL& owner, QObject* parent) : QObject(parent), m_owner(owner) {}

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonRelease &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        {
            m_owner.OnClicked();
            return true;
        }
        if (event->type() == QEvent::ContextMenu)
        {
            m_owner.OnContextMenu(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        return false;
    }

private:
    VStaticURL& m_owner;
};
}

VCheckListBox::~VCheckListBox()
{
    // Each row owns the state array that AddItem allocated for it. Row holds a plain pointer, so a
    // copied Row must not be freed as well.
    for (Row& row : m_rows)
        delete row.states;
}

// Swaps the dialog's placeholder widget for a CheckListSurface with the same id and position.
// Returns FALSE, with nothing changed, when the parent has no widget or no child has that id.
BOOL VCheckListBox::Create(DWORD, CWnd* parent, UINT id, ChangeCallback onChange)
{
    QWidget* placeholder = parent != nullptr && parent->GetWidget() != nullptr
                               ? FindDlgItem(parent->GetWidget(), static_cast<int>(id))
                               : nullptr;
    if (placeholder == nullptr)
        return FALSE;
    m_onChange = onChange;
    QWidget* container = placeholder->parentWidget();
    // The geometry must be read now, because the placeholder is deleted before the surface is
    // sized.
    const QRect place = placeholder->geometry();
    auto* surface = new CheckListSurface(*this, container);
    SetDlgCtrlID(surface, static_cast<int>(id));
    // The layout hands back the item that held the placeholder: it is ours to free.
    if (container->layout() != nullptr)
        delete container->layout()->replaceWidget(placeholder, surface);
    delete placeholder;
    surface->setGeometry(place);
    m_rowHeight = std::max(16, surface->fontMetrics().height());
    const int height = place.height();
    int rows = height / m_rowHeight;
    // Whole rows plus 4 extra pixels must fit. With 16-pixel rows, a height of 100 holds 6 rows
    // (96 + 4), but 98 holds 5 and the surface shrinks to 84. A height of 0 would give -1 rows,
    // which the max below turns into 0.
    if (rows * m_rowHeight + 4 > height)
        --rows;
    m_visibleRows = std::max(rows, 0);
    surface->setFixedHeight(m_visibleRows * m_rowHeight + 4);
    surface->resize(place.width(), m_visibleRows * m_rowHeight + 4);
    m_scrollBar = new QScrollBar(Qt::Vertical, surface);
    m_scrollBar->setGeometry(place.width() - 16, 0, 16, surface->height());
    m_scrollBar->hide();
    // ScrollTo stores m_firstVisible before it moves the bar, so the signal it causes finds equal
    // values here and stops. Only a move that began at the bar goes on to OnVScroll, where code 5
    // takes the given position. With the surface as context, the connection ends when the surface
    // is destroyed.
    QObject::connect(m_scrollBar, &QScrollBar::valueChanged, surface, [this](int value) {
        if (value != m_firstVisible)
            OnVScroll(5, value);
    });
    Attach(surface);
    surface->show();
    return TRUE;
}

// Adds a column of check boxes whose left edge is x, in surface pixels. Add the columns before the
// items: AddItem gives a row one state per column known at that time, while Paint reads a state
// for every column.
void VCheckListBox::AddCheckColumn(int x)
{
    m_columns.Add(x);
}

// Appends a row with all its boxes cleared and returns its index.
int VCheckListBox::AddItem(const WCHAR* text)
{
    auto* states = new VArray<int>(0);
    for (size_t i = 0; i < m_columns.GetCount(); ++i)
        states->Add(0);
    m_rows.push_back(Row {CStringW(text), states});
    const int index = GetCount() - 1;
    if (index + 1 > m_visibleRows && m_scrollBar != nullptr)
    {
        // The bar's maximum is the first visible row that puts the last item at the bottom: with 5
        // visible rows, the seventh item has index 6 and the range becomes 0 to 2.
        m_scrollBar->setRange(0, index - m_visibleRows + 1);
        m_scrollBar->setPageStep(m_visibleRows);
        m_scrollBar->show();
    }
    return index;
}

const VCheckListBox::Row& VCheckListBox::RowAt(int row) const
{
    // Checked while still signed, since a negative row cast to size_t would become a huge index.
    if (row < 0 || row >= GetCount())
        throw VArray<int>::OutOfRange();
    return m_rows[static_cast<size_t>(row)];
}

// Stores the state and repaints the row if it is in view. It does not call the change callback;
// OnLButtonUp does that, so setting states from code stays silent.
void VCheckListBox::SetCheckState(int row, int column, int state)
{
    VArray<int>& states = *RowAt(row).states;
    states[static_cast<size_t>(column)] = state;
    // In radio mode, switching a box on clears the row's other boxes. Switching one off touches
    // nothing else, so a row may end up with none set.
    if (m_radio && state != 0)
        for (size_t other = 0; other < states.GetCount(); ++other)
            if (other != static_cast<size_t>(column))
                states[other] = 0;
    if (GetWidget() != nullptr && row >= m_firstVisible && row < m_firstVisible + m_visibleRows)
        GetWidget()->update(0, (row - m_firstVisible) * m_rowHeight, GetWidget()->width(), m_rowHeight);
}

int VCheckListBox::GetCheckState(int row, int column) const
{
    return (*RowAt(row).states)[static_cast<size_t>(column)];
}

void VCheckListBox::SetReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
    if (GetWidget() != nullptr)
        GetWidget()->update();
}

int VCheckListBox::HitTestItem(const QPoint& point) const
{
    // With 16-pixel rows and first visible row 3, y = 40 gives 2 + 3 = row 5. Division rounds
    // toward zero, so y = -5 would also land on the first visible row; hence the separate test for
    // negative y.
    const int row = point.y() / m_rowHeight + m_firstVisible;
    return point.y() >= 0 && row < GetCount() ? row : -1;
}

// Finds the check box under the point, or -1 when the click is on the row's text or between boxes.
// If boxes overlap, the column added first wins.
int VCheckListBox::HitTestColumn(int row, const QPoint& point) const
{
    const int top = (row - m_firstVisible) * m_rowHeight;
    for (size_t i = 0; i < m_columns.GetCount(); ++i)
        if (QRect(m_columns[i], top, GetCheckWidth(), GetCheckWidth()).contains(point))
            return static_cast<int>(i);
    return -1;
}

// Toggles the box under a click; a read-only list, the area below the last item and a click beside
// the boxes do nothing. The callback runs after the state is stored, so it can read the new value.
void VCheckListBox::OnLButtonUp(const QPoint& point)
{
    if (m_readOnly)
        return;
    const int row = HitTestItem(point);
    if (row < 0)
        return;
    const int column = HitTestColumn(row, point);
    if (column < 0)
        return;
    SetCheckState(row, column, GetCheckState(row, column) == 0 ? 1 : 0);
    if (m_onChange != nullptr)
        m_onChange();
}

// Turns a scroll code into a new first visible row; unknown codes leave the view alone, and
// position matters only to codes 4 and 5.
void VCheckListBox::OnVScroll(UINT code, int position)
{
    const int count = GetCount();
    int first = m_firstVisible;
    switch (code)
    {
    case 0: first = first > 0 ? first - 1 : first; break;
    case 1: first = first + m_visibleRows < count ? first + 1 : first; break;
    // Paging keeps one row in common: with 10 visible rows, going back from 20 leads to 11, so old
    // row 20 is now the last one shown. The result stops at 0.
    case 2: first = first == 0 ? 0 : std::max(0, first - m_visibleRows + 1); break;
    // Forward, 20 leads to 29; with 100 items the result is capped at 90, which shows the last
    // full page.
    case 3: first = first + m_visibleRows >= count ? first : std::min(first + m_visibleRows - 1, count - m_visibleRows); break;
    case 4:
    case 5: first = position; break;
    case 6: first = 0; break;
    case 7: first = count - m_visibleRows; break;
    default: return;
    }
    ScrollTo(first);
}

void VCheckListBox::ScrollTo(int first)
{
    // Must be set before setValue, because the bar's signal handler compares its value with this
    // field to tell our own moves from the user's.
    m_firstVisible = first;
    if (m_scrollBar != nullptr && m_scrollBar->value() != first)
        m_scrollBar->setValue(first);
    if (GetWidget() != nullptr)
        GetWidget()->update();
}

// Draws the visible rows, the text first and the boxes over it. It is called from the surface's
// paintEvent, the place where Qt allows a QPainter on a widget.
void VCheckListBox::Paint(QWidget* surface)
{
    QPainter painter(surface);
    const QPalette& palette = surface->palette();
    painter.fillRect(surface->rect(), m_readOnly ? palette.button() : palette.base());
    for (int row = m_firstVisible; row < GetCount() && row < m_firstVisible + m_visibleRows; ++row)
    {
        const int top = (row - m_firstVisible) * m_rowHeight;
        painter.setPen(palette.color(QPalette::Text));
        painter.drawText(QRect(0, top, surface->width(), m_rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                         m_rows[static_cast<size_t>(row)].text.ToQString());
        for (size_t column = 0; column < m_columns.GetCount(); ++column)
        {
            QStyleOptionButton box;
            box.rect = QRect(m_columns[column], top + 1, GetCheckWidth(), GetCheckWidth());
            box.state = (GetCheckState(row, static_cast<int>(column)) != 0 ? QStyle::State_On : QStyle::State_Off) |
                        (m_readOnly ? QStyle::State_None : QStyle::State_Enabled);
            surface->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &painter, surface);
        }
    }
}

void VPasswordEdit::OnAttached()
{
    // The filter's parent is the edit, which frees it. A widget that is not a QLineEdit gets no
    // filter.
    if (auto* edit = qobject_cast<QLineEdit*>(GetWidget()))
        edit->installEventFilter(new PasswordFilter(edit));
}

void VPasswordEdit::OnDestroy()
{
    // The secret does not stay in the control's buffer.
    CleanSensitiveDataEdit(this);
}

BOOL VLineEdit::Create(CWnd* parent, UINT id)
{
    if (parent == nullptr || parent->GetWidget() == nullptr)
        return FALSE;
    // The parent's widget owns the new edit; this object merely attaches to it.
    auto* edit = new QLineEdit(parent->GetWidget());
    SetDlgCtrlID(edit, static_cast<int>(id));
    Attach(edit);
    edit->show();
    return TRUE;
}

// Sets the hint shown while the field is empty and adds a button at its trailing end that calls
// OnBrowse. Call it once per widget, since each call adds another button.
void VLineEdit::OnInitControl(const WCHAR* cueText)
{
    auto* edit = qobject_cast<QLineEdit*>(GetWidget());
    if (edit == nullptr)
        return;
    m_cueText = cueText;
    edit->setPlaceholderText(m_cueText.ToQString());
    QAction* clear = edit->addAction(edit->style()->standardIcon(QStyle::SP_LineEditClearButton),
                                     QLineEdit::TrailingPosition);
    clear->setToolTip(QStringLiteral("Clear (Esc)"));
    QObject::connect(clear, &QAction::triggered, edit, [this] { OnBrowse(); });
}

void VLineEdit::OnBrowse()
{
    // An empty field is left alone, which spares a needless SetWindowText.
    if (!GetWindowText().IsEmpty())
        SetWindowText(u"");
}

// Prepares the tree widget to act as a plain list: one selectable row, no header, one column. The
// column has to exist before AddString adds texts to it.
void VListBox::Init()
{
    QTreeWidget* list = List();
    if (list == nullptr)
        return;
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setHeaderHidden(true);
    // The column follows the texts, however narrow they are.
    list->header()->setMinimumSectionSize(0);
    InsertColumn(0, u"Hidden Column", LVCFMT_LEFT, list->width());
}

int VListBox::TextWidth(const CStringW& text) const
{
    return List() != nullptr ? List()->fontMetrics().horizontalAdvance(text.ToQString()) : 0;
}

int VListBox::AddString(const WCHAR* text)
{
    const int index = InsertItem(GetItemCount(), text);
    // Adding can only widen the column, so comparing with m_widest is enough and the other rows
    // need not be measured.
    const int width = TextWidth(CStringW(text));
    if (index >= 0 && width > m_widest)
        SetColumnWidth(width);
    return index;
}

BOOL VListBox::DeleteString(int index)
{
    if (!DeleteItem(index))
        return FALSE;
    // The deleted text may have been the widest, so all remaining rows are measured again. An
    // emptied list ends with width 0 plus the margin.
    FixColumnWidth();
    return TRUE;
}

void VListBox::FixColumnWidth()
{
    int widest = 0;
    for (int row = 0; row < GetItemCount(); ++row)
        widest = std::max(widest, TextWidth(GetItemText(row, 0)));
    SetColumnWidth(widest);
}

void VListBox::SetColumnWidth(int width)
{
    // m_widest keeps the bare text width, without the 10-pixel margin, so that AddString compares
    // text with text: at 80 the column is 90 wide, and a text of 85 widens it to 95.
    m_widest = width;
    if (List() != nullptr)
        List()->setColumnWidth(0, width + 10);
}

void VListBox::SetCurSel(int index)
{
    SetItemState(index, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

// Searches the rows after start, ignoring case, and does not wrap round to the top. A start of -1
// covers the whole list; a start of 2 begins at row 3.
int VListBox::FindStringExact(int start, const WCHAR* text) const
{
    const QString wanted = CStringW(text).ToQString();
    for (int row = std::max(start + 1, 0); row < GetItemCount(); ++row)
        if (GetItemText(row, 0).ToQString().compare(wanted, Qt::CaseInsensitive) == 0)
            return row;
    return -1;
}

// Gives the label the look of a link and routes its mouse events to this object through a
// LinkFilter that the label owns.
void VStaticURL::OnAttached()
{
    QWidget* label = GetWidget();
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 238));
    label->setPalette(palette);
    label->setAutoFillBackground(false);
    label->setCursor(Qt::PointingHandCursor);
    label->installEventFilter(new LinkFilter(*this, label));
}

void VStaticURL::OnClicked()
{
    OpenURLWithoutConfig(m_url);
}

void VStaticURL::OnContextMenu(const QPoint& point)
{
    QMenu menu(GetWidget());
    QAction* open = menu.addAction(QStringLiteral("&Open"));
    menu.setDefaultAction(open);
    menu.addSeparator();
    QAction* copy = menu.addAction(QStringLiteral("Copy Shor&tcut"));
    // exec waits for the choice and takes a global position. Dismissing the menu returns null,
    // which matches neither action.
    QAction* chosen = menu.exec(point);
    if (chosen == open)
        OnClicked();
    else if (chosen == copy)
        OnURLContextCopy();
}

void VStaticURL::OnURLContextCopy()
{
    CopyStringToClipboard(m_url);
}

// A null text returns FALSE and leaves the clipboard as it was; an empty text still replaces its
// contents.
BOOL CopyStringToClipboard(const WCHAR* text)
{
    if (text == nullptr)
        return FALSE;
    QGuiApplication::clipboard()->setText(CStringW(text).ToQString());
    return TRUE;
}
