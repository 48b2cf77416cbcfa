#pragma once

// The transition a view wants, or a plain fade in its place while the desktop
// asks for reduced motion (AppearanceManager::reduceMotion()). Transition is
// whatever the view animates with; fade is its plain opacity form.
template <typename Transition>
struct MotionTransitionModifier {
    Transition transition;
    bool reduceMotion = false;

    Transition effective(const Transition& fade) const { return reduceMotion ? fade : transition; }
};
