// TabletMaster: the owner of tablets as they see it.
#include "TabletMaster.h"

#include <OS.h>

TabletMaster::TabletMaster() : BInputServerDevice(), fClickSpeed(kDefaultClickSpeed) {}

bigtime_t TabletMaster::ClickSpeed() const
{
	// The polling threads read the interval while the owner's thread may rewrite it.
	return atomic_get64(const_cast<bigtime_t*>(&fClickSpeed));
}

void TabletMaster::SetClickSpeed(bigtime_t interval)
{
	atomic_set64(&fClickSpeed, interval);
}
