// Owner markers and TrimSub: the forms a member's marker takes and the subjects TrimSub
// cleans.
#include <gtest/gtest.h>

#include "merge/m_plenara.h"

namespace {

using plenara::MarkerForm;

// Type 1 is "[Name] " in every form. Type 2 drops the space after @ only when copied again. Other
// types get "[@ Name] " on the first copy and no marker otherwise.
TEST(MarkersTest, OwnerMarkersForUsersResourcesAndOtherTypesInEachForm) {
    const struct {
        const char* name;
        short type;
        MarkerForm form;
        const char* marker;
    } cases[] = {
        {"Ann", 1, MarkerForm::kFirstCopy, "[Ann] "},
        {"Ann", 1, MarkerForm::kCopiedAgain, "[Ann] "},
        {"Ann", 1, MarkerForm::kRemarked, "[Ann] "},
        {"Room", 2, MarkerForm::kFirstCopy, "[@ Room] "},
        {"Room", 2, MarkerForm::kCopiedAgain, "[@Room] "},
        {"Room", 2, MarkerForm::kRemarked, "[@ Room] "},
        {"Van", 7, MarkerForm::kFirstCopy, "[@ Van] "},  // any other type, first copy
        {"Van", 7, MarkerForm::kCopiedAgain, ""},
        {"Van", 0, MarkerForm::kRemarked, ""},
        {"", 1, MarkerForm::kFirstCopy, "[] "},
        {"", 2, MarkerForm::kFirstCopy, "[@ ] "},
    };
    // Every non-empty marker ends with a space, so the subject can follow it directly.
    for (const auto& c : cases)
        EXPECT_EQ(plenara::OwnerMarker(c.name, c.type, c.form), c.marker) << c.name << " " << c.type;
}

// Markers holding only spaces, or @ and spaces, are removed. Once one is removed, the brackets of
// later text go too, as "[draft]" shows; named markers leave the subject untouched.
TEST(MarkersTest, TrimSubRemovesOnlyMarkersWithoutAName) {
    const std::pair<const char*, const char*> cases[] = {
        {"[] Review", "Review"},
        {"[@ ] Review [draft]", "Review draft"},
        {"[Ann] Review [draft]", "[Ann] Review [draft]"},
        {"[ ] Visit", "Visit"},
        {"[@  ] Visit", "Visit"},
        {"[@ Room] Visit", "[@ Room] Visit"},
        {"", ""},
        {"[]", ""},
        {"Plain subject", "Plain subject"},
    };
    for (const auto& [subject, trimmed] : cases)
        EXPECT_EQ(plenara::TrimSub(subject), trimmed) << subject;
    // A resource called Room and the subject Visit, through the three forms.
    EXPECT_EQ(plenara::TrimSub(plenara::OwnerMarker("Room", 2, MarkerForm::kFirstCopy) + "Visit"),
              "[@ Room] Visit");
    EXPECT_EQ(plenara::TrimSub(plenara::OwnerMarker("Room", 2, MarkerForm::kCopiedAgain) + "Visit"),
              "[@Room] Visit");
}

}  // namespace
