#include "kit/support/scope_exit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using welmora::ScopeExit;

// The work runs once as the scope ends, by return or by an exception, after what the scope did.
TEST(ScopeExit, RunsOnceWhenTheScopeEndsHoweverItEnds) {
    for (const bool throwing : {false, true}) {
        SCOPED_TRACE(throwing);
        std::string trail;
        try {
            ScopeExit last([&] { trail += "exit;"; });
            trail += "body;";
            if (throwing) throw std::runtime_error("failed");
            trail += "end;";
        } catch (const std::runtime_error&) {
            trail += "caught;";
        }
        EXPECT_EQ(trail, throwing ? "body;exit;caught;" : "body;end;exit;");
    }
}

}  // namespace
