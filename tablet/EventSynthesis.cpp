// Pointer and wheel messages from decoded samples.
//
// Values are stored as 32-bit floats; sums, differences, products and quotients are taken in
// double precision and rounded to the nearest float where a value is stored or compared.
#include <AppDefs.h>
#include <InterfaceDefs.h>
#include <Message.h>
#include <OS.h>

#include <cmath>
#include <new>

#include "TabletMaster.h"
#include "WacomTablet.h"

namespace {

// Limits a relative cursor sum to the tablet's normalised area.
inline float limit_cursor(double sum)
{
	if (sum < 0.0)
		sum = 0.0;
	else if (sum >= 1.0)
		sum = 1.0;
	return (float)sum;
}

} // namespace

void WacomTablet::SetStatus(uint32 mode, uint32 buttons, float x, float y, float pressure, uint32 modifiers,
                            int32 eraser, float wheelX, float wheelY, float tiltX, float tiltY)
{
	if (atomic_get(&fPolling) == 0 || fMaster == nullptr)
		return;

	uint32 what = B_MOUSE_MOVED;
	if (buttons > fButtons)
		what = B_MOUSE_DOWN;
	else if (buttons < fButtons)
		what = B_MOUSE_UP;

	float nx = (float)((double)x / (double)fMaxX);
	float ny = (float)((double)y / (double)fMaxY);
	float px = nx;
	float py = ny;
	float dx = 0.0f;
	float dy = 0.0f;

	// While the tool stays in contact, small movements against the position of the last
	// message are held back, each axis on its own.
	if (fHasContact) {
		dx = (float)((double)nx - (double)fPosX);
		dy = (float)((double)ny - (double)fPosY);
		if (std::fabs(dx) < fJitterX)
			px = fPosX;
		if (std::fabs(dy) < fJitterY)
			py = fPosY;
	}

	bool erasing = eraser != 0;
	bool unchanged = px == fPosX && py == fPosY && buttons == fButtons && pressure == fPressure &&
	                 erasing == fEraser && tiltX == fTiltX && tiltY == fTiltY;

	if (!unchanged) {
		bigtime_t when = system_time();
		BMessage* message = new (std::nothrow) BMessage(what);
		if (message != nullptr) {
			message->AddInt64("when", when);
			message->AddInt32("buttons", (int32)buttons);

			if (mode == kRelativeMode) {
				// The mouse moves its own cursor by the square of the movement, sign kept.
				float scaleX = (float)(2.3 * (double)fJitterX);
				double stepX = (std::fabs((double)dx) / (double)scaleX) * (double)dx;
				fFakeMouseX = limit_cursor((double)fFakeMouseX + stepX);

				float scaleY = (float)(2.3 * (double)fJitterY);
				float stepY = (float)((std::fabs((double)dy) / (double)scaleY) * (double)dy);
				fFakeMouseY = limit_cursor((double)fFakeMouseY + (double)stepY);

				message->AddFloat("x", fFakeMouseX);
				message->AddFloat("y", fFakeMouseY);
				message->AddFloat("be:tablet_x", fFakeMouseX);
				message->AddFloat("be:tablet_y", fFakeMouseY);
			} else {
				// The pen: the message carries the unfiltered position.
				message->AddFloat("x", nx);
				message->AddFloat("y", ny);
				message->AddFloat("be:tablet_x", nx);
				message->AddFloat("be:tablet_y", ny);
				message->AddFloat("be:tablet_pressure", pressure);
				message->AddInt32("be:tablet_eraser", eraser);
				if (fDataMode == kIntuosFamily) {
					message->AddFloat("be:tablet_tilt_x", tiltX);
					message->AddFloat("be:tablet_tilt_y", tiltY);
				}
				fFakeMouseX = nx;
				fFakeMouseY = ny;
			}

			message->AddInt32("modifiers", (int32)modifiers);
			if (what == B_MOUSE_DOWN) {
				if (when - fLastClickTime < fMaster->ClickSpeed())
					fClicks = (int32)((uint32)fClicks + 1);
				else
					fClicks = 1;
				fLastClickTime = when;
				message->AddInt32("clicks", fClicks);
			} else if (what == B_MOUSE_UP)
				message->AddInt32("clicks", 0);

			fMaster->EnqueueMessage(message);

			fPosX = px;
			fPosY = py;
			fButtons = buttons;
			fPressure = pressure;
			fModifiers = modifiers;
			fEraser = erasing;
			fTiltX = tiltX;
			fTiltY = tiltY;
		}
	}

	// The wheel values are movements of this report: each one that is not zero is a message,
	// and so is the first report after the wheel stops (0.0).
	if (wheelX != fWheelX || wheelY != fWheelY || wheelX != 0.0f || wheelY != 0.0f) {
		BMessage* message = new (std::nothrow) BMessage(B_MOUSE_WHEEL_CHANGED);
		if (message != nullptr) {
			message->AddInt64("when", system_time());
			message->AddFloat("be:wheel_delta_x", wheelX);
			message->AddFloat("be:wheel_delta_y", wheelY);
			fMaster->EnqueueMessage(message);
			fWheelX = wheelX;
			fWheelY = wheelY;
		}
	}
}
