/*
 * SetUp builds the folder and opens a migrated local.db in it, the tests work on the shared db_,
 * and TearDown lets go of that handle before it removes the folder.
 */
#pragma once
// A fresh database in a folder of its own per test (APPDATA, LOCALAPPDATA
// and TEMP point into it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/deployment.h"
#include "store/db.h"

namespace velmora::entry::testing {

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, because SetUp points TEMP into a folder that TearDown deletes, and a later test
        // that asked again could be sent there.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        std::string pattern = (base / "velmora-entry-XXXXXX").string();
        // mkdtemp fills in the X's in place, so dir_ is taken from pattern only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        for (const char* sub : {"appdata", "local", "temp"}) std::filesystem::create_directories(dir_ / sub);
        ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
        ::setenv("TEMP", (dir_ / "temp").c_str(), 1);
        platform::reload_deployment();
        db_ = store::get_db(dir_ / "local.db");
        store::init_db(*db_);
        store::migrate_db(*db_);
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    long long count(const std::string& sql) {
        SQLite::Statement q(*db_, sql);
        return q.executeStep() ? q.getColumn(0).getInt64() : -1;
    }

    std::filesystem::path dir_;
    store::DbPtr db_;
};

}  // namespace velmora::entry::testing
