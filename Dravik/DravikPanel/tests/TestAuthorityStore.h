#pragma once
// The machine's store of certification authorities as the certificate tests fill it: self-signed certificates
// made by openssl in the test's folder, each put into the store's folder under the test's system root; and the
// rows of the lists that show them.

#include "TestSystemRoot.h"
#include "TestTools.h"

#include <QTreeWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TestAuthorityStore
{
public:
    // Starts empty, whatever an earlier test of the process left.
    TestAuthorityStore()
    {
        std::filesystem::remove_all(Folder());
        std::filesystem::create_directories(Folder());
        std::filesystem::create_directories(Made());
    }

    static std::filesystem::path Folder()
    {
        return std::filesystem::path(TestSystemRoot()) / "certstores" / "local" / "CA";
    }

    // A self-signed authority with the common name and serial number (hexadecimal), stored as <file>.pem; its
    // key and certificate stay in the test's folder as well.
    void Add(const std::string& commonName, const std::string& serial, const std::string& file) const
    {
        const std::string made = (Made() / file).string();
        const CommandResult result =
            RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout \"" + made +
                       ".key\" -out \"" + made + ".pem\" -subj \"/O=Dravik Tests/CN=" + commonName +
                       "\" -set_serial 0x" + serial + " -days 30");
        ASSERT_EQ(result.status, 0) << result.output;
        std::filesystem::copy_file(made + ".pem", Folder() / (file + ".pem"),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static std::filesystem::path Made() { return std::filesystem::path(TestFolder()) / "authorities"; }
};

// The rows of a list of certificates as "first column | second column".
inline std::vector<std::string> CertificateRows(const QTreeWidget* list)
{
    std::vector<std::string> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.push_back((list->topLevelItem(i)->text(0) + " | " + list->topLevelItem(i)->text(1)).toStdString());
    return rows;
}
