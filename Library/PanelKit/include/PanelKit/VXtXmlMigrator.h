#pragma once
// Rebuilds a menu bar and a toolbar from an XML file of the program's earlier menu and toolbar customisation
// ("CommandBar" elements holding "Control" elements), so a user's customisation carries over. The migration runs
// in the constructor; Loaded tells whether the file could be read.

#include "Mfc/CMenu.h"
#include "Win32/Types.h"

#include <map>
#include <memory>
#include <string>

class CMFCToolBar;

class VXtXmlMigrator
{
public:
    // The bars and the two ready-made pop-ups (which stand in for the command bars "Themes" and "Window") stay
    // the caller's; the image map (command id to toolbar image index) is copied.
    VXtXmlMigrator(const WCHAR* path, CMenu* menuBar, CMFCToolBar* toolBar, CMenu* themesMenu, CMenu* windowMenu,
                   const std::map<UINT, int>& imageMap);
    VXtXmlMigrator(const VXtXmlMigrator&) = delete;
    VXtXmlMigrator& operator=(const VXtXmlMigrator&) = delete;
    // The pop-ups made here stay in the menu bar, which owns them from then on.
    ~VXtXmlMigrator();

    bool Loaded() const { return m_loaded; }
    CMenu* GetMenu() const { return m_menuBar; }

private:
    class Control;

    void Migrate(const WCHAR* path);
    void ChooseTarget(const Control& bar);
    void AddControl(const Control& control);

    bool m_loaded = false;
    bool m_toolBarMode = false;
    std::map<std::u16string, std::unique_ptr<CMenu>> m_popupMenus;
    CMenu* m_menuBar;
    CMenu* m_currentMenu = nullptr;
    CMFCToolBar* m_toolBar;
    CMenu* m_themesMenu;
    CMenu* m_windowMenu;
    std::map<UINT, int> m_imageMap;
};
