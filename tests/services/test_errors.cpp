/*
 * Checks that each error object reports its most derived class name through ClassName(). It also
 * checks that a role error, caught as EIBInterBaseError, keeps its message, SQL code and engine
 * error code, and has a non-null raise address.
 */
#include "services/Errors.h"

#include <gtest/gtest.h>

using namespace tarsel;

TEST(Errors, ClassNameFollowsTheMostDerivedKind) {
    const struct {
        const Exception& error;
        const char* name;
    } cases[] = {
        {EIBClientError("a"), "EIBClientError"},
        {EIBInterBaseRoleError("b", -551, 335544352), "EIBInterBaseRoleError"},
        {EConvertError("c"), "EConvertError"},
        {EFOpenError("d"), "EFOpenError"},
        {EComboEditError("e"), "EComboEditError"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.error.ClassName(), c.name);
}

TEST(Errors, RoleErrorIsAnInterBaseErrorWithItsCodes) {
    try {
        throw EIBInterBaseRoleError("no permission", -551, 335544352);
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.Message(), "no permission");
        EXPECT_EQ(e.SQLCode(), -551);
        EXPECT_EQ(e.IBErrorCode(), 335544352);
        EXPECT_NE(e.RaiseAddress(), nullptr);
    }
}
