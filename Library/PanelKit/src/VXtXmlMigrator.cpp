/*
 * Rebuilds a menu bar, its pop-up menus and a toolbar from an XML file of command bars. The
 * constructor does all the work: for each CommandBar element in document order, ChooseTarget picks
 * the menu or toolbar to fill and AddControl adds the controls to it. Pop-ups are remembered by id
 * as their controls are met, so a pop-up's own bar must come later in the file than the control
 * that opens it.
 */
#include "PanelKit/VXtXmlMigrator.h"

#include "Core/VStringToNumber.h"
#include "Mfc/CMFCToolBar.h"
#include "PanelKit/PathHelpers.h"
#include "Win32/XmlDom.h"

#include <optional>

namespace
{
bool EqualNoCase(const std::u16string& a, const WCHAR* b)
{
    return VUnicodeString(a.c_str()).CompareNoCase(b) == 0;
}
}

// The attributes of one element as the migration reads them.
class VXtXmlMigrator::Control
{
public:
    explicit Control(const MSXML::XMLDOMNode& node) : m_node(node) {}

    std::optional<std::u16string> Text(const char16_t* name) const
    {
        std::u16string value;
        if (!m_node.getAttribute(name, value))
            return std::nullopt;
        return value;
    }

    // A base-10 signed 32-bit number; anything else counts as absent.
    std::optional<int> Number(const char16_t* name) const
    {
        const std::optional<std::u16string> text = Text(name);
        std::int32_t value = 0;
        size_t used = 0;
        // The whole text must be consumed: 12x stops after 2 of 3 characters and counts as absent.
        if (!text || !VStringToNumber(text->c_str(), value, used) || used != text->size())
            return std::nullopt;
        return value;
    }

    // "CustomCaption" when present, else "Caption", else empty.
    std::u16string Caption() const { return Text(u"CustomCaption").value_or(Text(u"Caption").value_or(u"")); }

private:
    MSXML::XMLDOMNode m_node;
};

VXtXmlMigrator::VXtXmlMigrator(const WCHAR* path, CMenu* menuBar, CMFCToolBar* toolBar, CMenu* themesMenu,
                               CMenu* windowMenu, const std::map<UINT, int>& imageMap)
    : m_menuBar(menuBar), m_toolBar(toolBar), m_themesMenu(themesMenu), m_windowMenu(windowMenu),
      m_imageMap(imageMap)
{
    Migrate(path);
}

// The pop-up handles belong to the menus they were appended to. Without Detach the CMenu
// destructors would destroy menus that are still in use.
VXtXmlMigrator::~VXtXmlMigrator()
{
    for (auto& [id, menu] : m_popupMenus)
        menu->Detach();
}

void VXtXmlMigrator::Migrate(const WCHAR* path)
{
    MSXML::XMLDOMDocument document = MSXML::XMLDOMDocument::Create();
    if (!document || !document.load(path))
        return;
    m_loaded = true;
    for (const MSXML::XMLDOMNode& bar : document.selectNodes(u"//CommandBar"))
    {
        ChooseTarget(Control(bar));
        for (const MSXML::XMLDOMNode& control : bar.selectNodes(u".//Control"))
            AddControl(Control(control));
    }
}

// Type 0 is the menu bar and is tested first, then the toolbar class, then a known pop-up id. If
// none fits, both targets stay unset and AddControl ignores the bar's controls.
void VXtXmlMigrator::ChooseTarget(const Control& bar)
{
    m_toolBarMode = false;
    m_currentMenu = nullptr;
    if (bar.Text(u"Type") == u"0")
    {
        m_currentMenu = m_menuBar;
        return;
    }
    const std::optional<std::u16string> barClass = bar.Text(u"Class");
    if (barClass && EqualNoCase(*barClass, u"CXTPToolBar"))
    {
        m_toolBarMode = true;
        // Each toolbar element starts from empty, so if the file has several, the last one
        // remains.
        m_toolBar->RemoveAllButtons();
        return;
    }
    const std::optional<std::u16string> barId = bar.Text(u"BarID");
    if (!barId)
        return;
    const auto popup = m_popupMenus.find(*barId);
    if (popup != m_popupMenus.end())
        m_currentMenu = popup->second.get();
}

void VXtXmlMigrator::AddControl(const Control& control)
{
    if (m_currentMenu == nullptr && !m_toolBarMode)
        return;
    // The separator goes in before the control itself is examined, so it appears ahead of the item
    // it introduces.
    if (control.Number(u"BeginGroup") == 1)
    {
        if (m_currentMenu != nullptr)
            m_currentMenu->AppendMenu(MF_SEPARATOR);
        if (m_toolBarMode)
            m_toolBar->InsertSeparator();
    }
    const std::optional<std::u16string> caption = control.Text(u"Caption");
    const bool captioned = caption || control.Text(u"CustomCaption");
    if (captioned && control.Text(u"Type") == u"2" && m_currentMenu != nullptr)
    {
        const std::optional<std::u16string> barId = control.Text(u"CommandBarId");
        // The id must be a number to be accepted, but the map key is its text, so 7 and 07 are
        // different pop-ups.
        if (!control.Number(u"CommandBarId"))
            return;
        const VUnicodeString plain = RemoveAmpersand(caption.value_or(u"").c_str());
        const std::u16string captionText = caption.value_or(u"");
        // Recognised by Caption alone, with the ampersand removed, so &Window matches even if
        // CustomCaption says otherwise. These two menus are supplied by the caller and are not
        // entered in m_popupMenus.
        if (plain.CompareNoCase(u"Themes") == 0)
            m_currentMenu->AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(m_themesMenu->GetSafeHmenu()),
                                      captionText.c_str());
        else if (plain.CompareNoCase(u"Window") == 0)
            m_currentMenu->AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(m_windowMenu->GetSafeHmenu()),
                                      captionText.c_str());
        else
        {
            auto popup = std::make_unique<CMenu>();
            popup->CreatePopupMenu();
            m_currentMenu->AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(popup->GetSafeHmenu()),
                                      control.Caption().c_str());
            // A second pop-up under the same id takes the name; the first stays in its menu, which owns it.
            std::unique_ptr<CMenu>& slot = m_popupMenus[*barId];
            // Assigning to the slot deletes the old CMenu, whose destructor would destroy the
            // handle if it were still attached.
            if (slot)
                slot->Detach();
            slot = std::move(popup);
        }
        return;
    }
    const std::optional<int> id = control.Number(u"Id");
    if (m_toolBarMode)
    {
        const std::optional<std::u16string> hideFlags = control.Text(u"HideFlags");
        // Any non-empty HideFlags text leaves the button out, whatever its value; an absent or
        // empty one lets it in.
        if (!id || (hideFlags && !hideFlags->empty()))
            return;
        const UINT command = static_cast<UINT>(*id);
        const auto image = m_imageMap.find(command);
        // A command with a known image uses its index; otherwise the button gets image -1 and the
        // Caption text, or a null text if there is none.
        if (image != m_imageMap.end())
            m_toolBar->InsertButton(CMFCToolBarButton(command, image->second));
        else
            m_toolBar->InsertButton(CMFCToolBarButton(command, -1, caption ? caption->c_str() : nullptr));
        return;
    }
    // A menu item without a numeric id has no command to send and is left out.
    if (id)
        m_currentMenu->AppendMenu(MF_STRING, static_cast<UINT>(*id), control.Caption().c_str());
}
