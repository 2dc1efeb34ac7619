// The provider's own PIN request, answered by the PIN dialog.
#pragma once

// Makes the provider ask for a missing PIN with TF_PIN: the container's full name under the prompt,
// the tries left in it, cancel gives no PIN. Call it on the GUI thread; a request from any other
// thread counts as cancelled, since a dialog can only be shown there.
void InstallProviderPinPrompt();
