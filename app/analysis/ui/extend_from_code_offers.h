#pragma once
// How the editor's node menus offer Extend from code: from the opener, the node's analysis key, the
// map's project folder and what holds the model now.

namespace tarnwell {

class ProviderScope;

void installExtendFromCodeOffers(ProviderScope& scope);

}  // namespace tarnwell
