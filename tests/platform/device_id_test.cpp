// DEVICE_ID: the hardware form.
#include <gtest/gtest.h>

#include "platform/device_id.h"

using namespace velmora;

TEST(DeviceIdForm, DecimalOfFortyEightBits) {
    EXPECT_EQ(platform::device_id_from_address(0x001A2B3C4D5Eull), "DESKTOP-112394521950");
    // The largest 48-bit address is 2^48 - 1, so the number does not fit into 32 bits.
    EXPECT_EQ(platform::device_id_from_address(0xFFFFFFFFFFFFull), "DESKTOP-281474976710655");
}
