// The console's requests as a task reads them: the first byte chooses the request, the rest is the
// data phase the console sends for it (every data-in operation of the task answers those bytes).
// The task runs against a fake console and core; a name that reaches the PC's file work must be
// one plain path component, as the tasks promise.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "FakeConsole.h"
#include "FakeRequestServices.h"
#include "ZovAccountTasks.h"
#include "ZovBrowseTasks.h"
#include "ZovCopyConfirmationTask.h"
#include "ZovInformationTasks.h"
#include "ZovObjectOperationTasks.h"
#include "ZovPartOfObjectTasks.h"
#include "ZovSearchTasks.h"
#include "ZovTaskEventGetTreatObject.h"

namespace {

// Refuses every change, after checking that the name is one component of a path.
class CheckingOperations : public IZovObjectOperations {
 public:
  XpResult AddDirectory(const XpString& name, std::uint32_t, IZofKeepAliveCallback*, std::uint32_t*) override {
    Check(name);
    return XP_E_ACCESS_DENIED;
  }
  XpResult RenameObject(const XpString& name, std::uint32_t, IZofKeepAliveCallback*) override {
    Check(name);
    return XP_E_ACCESS_DENIED;
  }
  XpResult AddFile(const XpString& name, std::uint32_t, IZofKeepAliveCallback*, std::uint32_t*) override {
    Check(name);
    return XP_E_ACCESS_DENIED;
  }
  XpResult MoveObject(std::uint32_t, std::uint32_t, IZofKeepAliveCallback*) override { return XP_E_ACCESS_DENIED; }

 private:
  static void Check(const XpString& name) {
    const std::u16string_view text = name.View();
    if (text.empty() || text == u"." || text == u".." || text.find(u'/') != std::u16string_view::npos ||
        text.find(u'\0') != std::u16string_view::npos) {
      std::abort();
    }
  }
};

struct World {
  World() { ZovSetObjectOperationsForTesting(&operations); }
  TempFolder home;
  FakeRequestServices services{home.Path()};
  FakeHost host;
  CheckingOperations operations;
};

std::unique_ptr<ZovDeviceTask> MakeTask(std::uint8_t choice, World& world) {
  IZovRequestCoreServices* services = &world.services;
  switch (choice % 13) {
    case 0: return std::unique_ptr<ZovDeviceTask>(new ZovTaskOperGetTarqInfo(&world.host));
    case 1: return std::unique_ptr<ZovDeviceTask>(new ZovTaskOperGetDeviceCapability(&world.host));
    case 2: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventGetSettingInfo(0xC112, 1, 3, services));
    case 3: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendKvAccountInfo(0xC125, 1, services));
    case 4: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendObjectMetadata(0xC105, 1));
    case 5: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendObjectMetadataItems(0xC124, 1));
    case 6: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSearch(0xC129, 1, services));
    case 7: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventHandOver(0xC12A, 1, services));
    case 8: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventGetTreatObject(0xC122, 1, services));
    case 9: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendCopyConfirmationInfo(0xC123, 1, services));
    case 10: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendObjectStatus(0xC10F, 1));
    case 11: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventSendPartOfObject(0xC115, 1));
    default: return std::unique_ptr<ZovDeviceTask>(new ZovTaskEventOperateObject(0xC117, 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static World* world = new World();
  auto* console = new FakeConsole();
  XpSharedPtr<IZovMtpDevice> device(console);
  console->dataIn.assign(data + 1, data + size);
  std::unique_ptr<ZovDeviceTask> task = MakeTask(data[0], *world);
  task->SetDevice(device);
  task->Run(nullptr);
  // What the fake core kept of this input.
  FakeRequestServices& services = world->services;
  services.searches.clear();
  services.statistics.clear();
  services.suspended.clear();
  services.updated.clear();
  services.counters.clear();
  return 0;
}
