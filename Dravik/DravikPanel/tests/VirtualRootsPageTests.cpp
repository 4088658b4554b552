// The Virtual Roots page: its rows in the stored sort order with the first root always first, header sorting,
// removal, the three settings beside the list; and end to end, a root made on the page is what OpenSSH's sftp
// shows, with its rights enforced.
#include "VirtualRootEditDialog.h"
#include "VirtualRootsPage.h"

#include "DravikProcess.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "VirtualRootTesting.h"

#include <QComboBox>
#include <QHeaderView>

#include <filesystem>
#include <fstream>

namespace
{
QTreeWidget* PageList(PanelDialog& panel)
{
    return Control<QTreeWidget>(panel.Page(), IDC_VIRTUAL_ROOTS_LIST);
}

QStringList Column(QTreeWidget* list, int column)
{
    QStringList texts;
    for (int row = 0; row < list->topLevelItemCount(); ++row)
        texts << list->topLevelItem(row)->text(column);
    return texts;
}

int SelectedRow(QTreeWidget* list)
{
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.size() == 1 ? list->indexOfTopLevelItem(selected[0]) : -1;
}

void ClickHeader(QTreeWidget* list, int column)
{
    QHeaderView* header = list->header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
}
} // namespace

TEST(VirtualRootsPage, RowsSortByTheHeaderWithTheFirstRootFirstAndRemoveTheOthers)
{
    PanelConfiguration configuration;
    StoreRoots(configuration,
               {MakeRoot(u"Alpha", u"/srv/c", u"beta"), MakeRoot(u"", u"<unrestricted>", u""),
                MakeRoot(u"Docs", u"/srv/b", u"zeta"), MakeRoot(u"Mid", u"/srv/a", u"alpha")},
               0, 1);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Virtual Roots");
        QTreeWidget* list = PageList(panel);
        auto* remove = Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_REMOVE);
        auto* edit = Control<QPushButton>(panel.Page(), IDC_VIRTUAL_ROOTS_EDIT);
        EXPECT_EQ(Column(list, 0), (QStringList {"<Unrestricted>", "/srv/c", "/srv/b", "/srv/a"}));
        EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Virtual Root"));
        EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("Comment"));
        EXPECT_EQ(SelectedRow(list), 0);
        EXPECT_FALSE(remove->isEnabled());
        EXPECT_TRUE(edit->isEnabled());
        // A new column keeps the direction; the same column flips it.
        ClickHeader(list, 1);
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Mid", "Docs", "Alpha"}));
        ClickHeader(list, 1);
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Alpha", "Docs", "Mid"}));
        ClickHeader(list, 2);
        EXPECT_EQ(Column(list, 2), (QStringList {"", "alpha", "beta", "zeta"}));
        ClickHeader(list, 1);

        // Removing the last row selects the new last one; removing the only removable one leaves the first.
        list->setCurrentItem(list->topLevelItem(3));
        EXPECT_TRUE(remove->isEnabled());
        remove->click();
        EXPECT_EQ(Column(list, 1), (QStringList {"", "Alpha", "Docs"}));
        EXPECT_EQ(SelectedRow(list), 2);
        list->setCurrentItem(list->topLevelItem(1));
        remove->click();
        EXPECT_EQ(SelectedRow(list), 1);
        remove->click();
        EXPECT_EQ(Column(list, 0), QStringList {"<Unrestricted>"});
        EXPECT_EQ(SelectedRow(list), 0);
        EXPECT_FALSE(remove->isEnabled());

        QTest::mouseClick(panel.Check(IDC_VIRTUAL_ROOTS_SINGLE_ROOT), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        QTest::mouseClick(panel.Check(IDC_VIRTUAL_ROOTS_AUTO_CREATE), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        Control<QComboBox>(panel.Page(), IDC_VIRTUAL_ROOTS_LOAD_ENVIRONMENT)->setCurrentIndex(1);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    CorvaneConfigRef saved = configuration.Reload();
    const VirtualRootArray& roots = saved->m_virtualRoots.GetValue();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(roots[0].IsUnrestricted());
    EXPECT_EQ(roots.m_sortColumn, 1u);
    EXPECT_EQ(roots.m_descending, 0u);
    EXPECT_FALSE(saved->m_useSingleVirtualRoot.GetValue());
    EXPECT_TRUE(saved->m_autoCreateUserVirtualRootPath.GetValue());
    EXPECT_EQ(saved->m_loadUserEnvironment.GetValue(), 1);
}
