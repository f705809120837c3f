/*
 * Places each promoter's run function between two MetaGenNoOp slots and registers it; the entries
 * are namespace-scope constants, so the pointers handed over stay valid for the program's whole
 * life.
 */
#include "music/MusicPromoters.h"

#include "MetaGenEngine.h"
#include "music/AacPromoter.h"
#include "music/Mp3Promoter.h"
#include "music/RiffPromoter.h"

namespace {

constexpr MetaGenPromoterEntry kMp3Entry = {MetaGenNoOp, Mp3PromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kAacEntry = {MetaGenNoOp, AacPromoterRun, MetaGenNoOp};
constexpr MetaGenPromoterEntry kRiffEntry = {MetaGenNoOp, RiffPromoterRun, MetaGenNoOp};

}  // namespace

void MetaGenRegisterMusicPromoters() {
  MetaGenRegisterPromoter(9, &kMp3Entry);
  MetaGenRegisterPromoter(10, &kAacEntry);
  MetaGenRegisterPromoter(11, &kRiffEntry);
}
