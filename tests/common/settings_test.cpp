/*
 * Checks the table that describes each setting by name, kind, option templates and member. The
 * tests walk corvex_setting_fields() and go through the table's own find, load and store
 * functions, then compare with the members of the global corvex_settings. Because that object is
 * shared by the whole process, tests that change it first create a saved_settings, whose
 * destructor puts the former values back.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/saved_settings.h"

namespace {

using corvex::test::saved_settings;

// The conversion in a row's template decides what fuse_opt stores at the
// field's place; a row that disagrees with its field's kind would write a
// pointer into an int or a double into a pointer.
std::string conversion_of(const char* templ) {
    // The result runs from the first percent sign to the end of the template, so text after the
    // conversion fails the comparison as well.
    const char* at = std::strchr(templ, '%');
    return at ? at : "";
}

TEST(SettingsTable, EveryOptionRowConvertsToItsFieldsKind) {
    for (const auto& f : corvex_setting_fields()) {
        SCOPED_TRACE(f.name);
        for (const auto& o : f.options) {
            SCOPED_TRACE(o.templ);
            switch (f.kind) {
            case corvex_setting_kind::text: EXPECT_EQ(conversion_of(o.templ), "%s"); break;
            case corvex_setting_kind::integer: EXPECT_EQ(conversion_of(o.templ), "%d"); break;
            case corvex_setting_kind::real: EXPECT_EQ(conversion_of(o.templ), "%lf"); break;
            // A choice row must hold no conversion at all.
            case corvex_setting_kind::choice: EXPECT_EQ(conversion_of(o.templ), ""); break;
            }
        }
    }
}

TEST(SettingsTable, FieldsAreFoundByNameAndReachTheirOwnMember) {
    saved_settings saved;
    // Starts from default values, so what is read at the end can only come from the loop.
    corvex_store_settings(corvex_option_values{});
    std::set<std::string> names;
    int n = 0;
    for (const auto& f : corvex_setting_fields()) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(names.insert(f.name).second);
        // Compares addresses: the lookup must return the table's own row, not an equal one.
        ASSERT_EQ(corvex_setting_find(f.name), &f);
        // A distinct value through the table shows up in exactly the named member.
        ++n;
        // The added half would be lost if a real field passed through an integer. Text fields get
        // no value but still advance n.
        if (f.kind == corvex_setting_kind::real) {
            corvex_setting_store_real(f, n + 0.5);
            EXPECT_EQ(corvex_setting_load_real(f), n + 0.5);
        } else if (f.kind != corvex_setting_kind::text) {
            corvex_setting_store_int(f, n);
            EXPECT_EQ(corvex_setting_load_int(f), n);
        }
    }
    EXPECT_EQ(corvex_setting_find("no_such_field"), nullptr);
    // The expected numbers are table positions: name_scheme is the third field, fps the eleventh
    // (11 + 0.5), version the fourteenth. Inserting or moving a field shifts them.
    EXPECT_EQ(corvex_settings.name_scheme.load(), 3);
    EXPECT_EQ(corvex_settings.hdr_no_alias_map.load(), 10);
    EXPECT_EQ(corvex_settings.fps.load(), 11.5);
    EXPECT_EQ(corvex_settings.deflicker.load(), 12);
    EXPECT_EQ(corvex_settings.version.load(), 14);
}

TEST(SettingsTable, WebPageShowsTheProcessingFieldsInItsOrder) {
    std::vector<std::string> names;
    for (const corvex_setting_field* f : corvex_setting_web_fields()) names.emplace_back(f->name);
    EXPECT_EQ(names, (std::vector<std::string>{"fps", "deflicker", "name_scheme", "badpix", "chroma_smooth",
                                               "stripes", "fix_pattern_noise", "dual_iso",
                                               "hdr_interpolation_method", "hdr_no_alias_map", "hdr_no_fullres"}));
    EXPECT_EQ(corvex_setting_find("fps")->kind, corvex_setting_kind::real);
    EXPECT_EQ(corvex_setting_find("deflicker")->kind, corvex_setting_kind::integer);
}

TEST(SettingsTable, LoadAndStoreCarryEveryField) {
    saved_settings saved;
    char dir[] = "/clips", port[] = "8081";
    corvex_option_values v{dir, port, 1, 3, 2, 1, 2, 1, 1, 1, 23.976, 2500, 1, 1};
    corvex_store_settings(v);
    corvex_option_values back = corvex_load_settings();
    for (const auto& f : corvex_setting_fields()) {
        SCOPED_TRACE(f.name);
        // Each field's member is a variant, since members differ in type; the visitor compares the
        // same member in both value sets.
        std::visit([&](auto m) { EXPECT_EQ(back.*(m.in_values), v.*(m.in_values)); }, f.member);
    }
}

TEST(SettingsTable, SavedSettingsPutEveryFieldBack) {
    char dir[] = "/before";
    {
        saved_settings outer;
        corvex_settings.krx_dir.store(dir);
        corvex_settings.badpix.store(2);
        {
            saved_settings inner;
            corvex_settings.krx_dir.store(nullptr);
            corvex_settings.badpix.store(1);
            corvex_settings.fps.store(50);
        }
        EXPECT_EQ(corvex_settings.krx_dir.load(), dir);
        EXPECT_EQ(corvex_settings.badpix.load(), 2);
        // Neither scope's start sets fps, so 0.0 is the value from before the test. This check and
        // the last one need earlier tests to have restored the settings.
        EXPECT_EQ(corvex_settings.fps.load(), 0.0);
    }
    EXPECT_EQ(corvex_settings.krx_dir.load(), nullptr);
}

}  // namespace
