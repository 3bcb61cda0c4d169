// ${NAME} expansion against a real APR table.
#include "brigade_helpers.h"
#include "env_refs.h"

#include <apr_tables.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct ExpandCase {
    const char* text;
    const char* expected;
};

class EnvRefsTest : public rewrite_filter_test::BrigadeTest {
protected:
    // The table holds an empty name and a name that contains "${", so the cases can show how names
    // are cut.
    void SetUp() override {
        BrigadeTest::SetUp();
        env_ = apr_table_make(pool_, 4);
        apr_table_set(env_, "X", "1");
        apr_table_set(env_, "LONG", "value");
        apr_table_set(env_, "REF", "${X}");
        apr_table_set(env_, "", "empty-name");
        apr_table_set(env_, "A${B", "nested");
    }
    apr_table_t* env_ = nullptr;
};

// An unknown name expands to nothing, and a value is not scanned again. A name ends at its first
// "}", so "${A${B}}" looks up "A${B" and keeps the final "}". An unclosed reference stays as
// written.
TEST_F(EnvRefsTest, ExpandsReferences) {
    const ExpandCase cases[] = {
        {"Hello ${NOPE}", "Hello "},
        {"a${X}b${LONG}c", "a1bvaluec"},
        {"${X}${X}", "11"},
        {"value ${REF} is not rescanned", "value ${X} is not rescanned"},
        {"${}", "empty-name"},
        {"${A${B}}", "nested}"},
        {"${X} then ${unclosed", "1 then ${unclosed"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(rewrite_filter::expand_env_refs(pool_, c.text, env_), c.expected) << c.text;
    }
}

// EXPECT_EQ compares pointers here, so text without a complete reference must come back as the
// same pointer, not as a copy.
TEST_F(EnvRefsTest, TextWithoutACompleteReferenceIsReturnedItself) {
    for (const char* text : {"no reference", "${ never closed", "} only"}) {
        EXPECT_EQ(rewrite_filter::expand_env_refs(pool_, text, env_), text);
    }
}

// Each "${X}." becomes "1.", two bytes, so 200000 references give 400000 bytes.
TEST_F(EnvRefsTest, ManyReferencesDoNotExhaustTheStack) {
    std::string text;
    for (int i = 0; i < 200000; ++i) {
        text += "${X}.";
    }
    const std::string expanded = rewrite_filter::expand_env_refs(pool_, text.c_str(), env_);
    EXPECT_EQ(expanded.size(), 400000u);
    EXPECT_EQ(expanded.substr(0, 6), "1.1.1.");
}

}  // namespace
