// WacomTablet: construction, destruction and the model values of a tablet.
#include "WacomTablet.h"

WacomTablet::WacomTablet(TabletMaster* master)
    : fMaster(master), fPolling(0), fThreadID(-1), fDevice(nullptr), fDataMode(0), fMaxX(1.0f), fMaxY(1.0f),
      fDataBytes(10), fPosX(0.5f), fPosY(0.5f), fFakeMouseX(0.5f), fFakeMouseY(0.5f), fButtons(0),
      fPressure(0.0f), fModifiers(0), fEraser(false), fTiltX(0.0f), fTiltY(0.0f), fWheelX(0.0f),
      fWheelY(0.0f), fLastClickTime(0), fClicks(0), fHasContact(false), fEraserTool(false), fJitterX(0.0f),
      fJitterY(0.0f)
{
}

WacomTablet::~WacomTablet()
{
	Stop();
}

void WacomTablet::SetDevice(float maxX, float maxY, uint32 dataMode, int32 dataBytes)
{
	fMaxX = maxX;
	fMaxY = maxY;
	fDataMode = dataMode;
	fDataBytes = dataBytes;
	// The thresholds are fractions of the extent; the divisors differ on purpose, so a square
	// tablet still holds the pointer longer along y.
	fJitterX = (float)((double)maxX / 8164800.0);
	fJitterY = (float)((double)maxY / 4444311.0);
}

void WacomTablet::SetContact(bool contact)
{
	fHasContact = contact;
}
