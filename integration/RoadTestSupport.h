// What the road tests share: the end of a road, its services stopped and
// removed, any left under the machine root killed, and the instrumented
// services' output files free of sanitizer reports.
#pragma once

#include "demo/Road.h"
#include "platform/services/tests/ServiceTestSupport.h"
#include "vaultsvc/VaultService.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

inline constexpr char16_t kRoadSchedulerService[] = u"QvrAgendasvc";

inline void EndRoad(std::unique_ptr<CKeeplineRoad>& road, const std::string& root) {
  if (road) {
    EXPECT_TRUE(road->StopAndRemoveServices()) << road->Failure();
    services_test::KillServicesUnder(root);
    for (const char16_t* service : {kVaultsvcServiceName, kRoadSchedulerService, u"Twinsvc"}) {
      const std::string output = road->ServiceOutput(service);
      EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
      EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
    }
  }
  road.reset();
}
