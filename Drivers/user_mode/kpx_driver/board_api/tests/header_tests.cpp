// The records and control codes that callers and the Tessel driver rely on byte for byte.
#include <cstddef>
#include <gtest/gtest.h>

#include "ZarvApi.h"

TEST(ZarvApiHeader, ControlCodesAreTheDriversNumbers) {
  struct Case {
    DWORD code;
    DWORD expected;
  };
  const Case cases[] = {
      {IOCTL_ZARV_GET_EVENT, 0x8001E000u},           {IOCTL_ZARV_GET_SUS_ERROR_LOG, 0x8001E004u},
      {IOCTL_ZARV_GET_DVM, 0x8001E008u},             {IOCTL_ZARV_GET_SECURITY_SWITCH, 0x8001E014u},
      {IOCTL_ZARV_GET_POWER_SUPPLY_STATUS, 0x8001E018u}, {IOCTL_ZARV_FUNCTION_807, 0x8001E01Cu},
      {IOCTL_ZARV_POWER_OFF_AT_REBOOT, 0x8001E020u}, {IOCTL_ZARV_GET_POWER_SWITCH, 0x8001E024u},
      {IOCTL_ZARV_GET_UPS_STATUS, 0x8001E028u},      {IOCTL_ZARV_ENABLE_WATCHDOG, 0x8001E030u},
      {IOCTL_ZARV_GET_INSTALLED_DISKS, 0x8001E034u}, {IOCTL_ZARV_SET_DISK_CONTROL, 0x8001E03Cu},
      {IOCTL_ZARV_GET_POWER_REQUIREMENTS, 0x8001E040u},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.expected) << std::hex << c.expected;
}

TEST(ZarvApiHeader, RecordFieldsSitAtTheirOffsets) {
  EXPECT_EQ(offsetof(ZarvEvent, data2), 8u);
  EXPECT_EQ(offsetof(SusErrorLogRecord, data), 4u);
  EXPECT_EQ(offsetof(PowerSupplyStatus, ac_failure), 2u);
  EXPECT_EQ(offsetof(PowerRequirements, unused), 16u);
  EXPECT_EQ(offsetof(PowerRequirements, per_supply), 20u);
  MetricRecord metric{};
  metric.at(1, METRIC_START) = 7.5f;
  EXPECT_EQ(metric.cells[14], 7.5f);
}
