#pragma once
// A value that moves linearly to a new target over a fixed number of steps, so that
// gains and mixes change without clicks. Setting the target it already has does
// nothing; each getNextValue moves one step and lands exactly on the target at the
// last step. (The same behaviour as a linear juce::SmoothedValue, kept here so the
// engine needs no framework.)
//
// Not synchronised: the owner sets targets from the settings thread and advances from
// the audio thread, accepting that a ramp may start from a value one step old.

class KSmoothedValue
{
public:
    KSmoothedValue() = default;
    explicit KSmoothedValue (float initial, int steps = 0) : current (initial), target (initial), stepsToTarget (steps) {}

    // New number of steps per ramp; jumps to the target.
    void reset (int numSteps)
    {
        stepsToTarget = numSteps;
        setCurrentAndTargetValue (target);
    }

    void setCurrentAndTargetValue (float value)
    {
        current = target = value;
        countdown = 0;
    }

    void setTargetValue (float value)
    {
        if (value == target)
            return;
        if (stepsToTarget <= 0)
        {
            setCurrentAndTargetValue (value);
            return;
        }
        target = value;
        countdown = stepsToTarget;
        step = (target - current) / (float) countdown;
    }

    float getNextValue()
    {
        if (countdown <= 0)
            return target;
        --countdown;
        if (countdown > 0)
            current += step;
        else
            current = target;
        return current;
    }

    bool isSmoothing() const { return countdown > 0; }
    float getCurrentValue() const { return current; }
    float getTargetValue() const { return target; }
    int getNumSteps() const { return stepsToTarget; }

private:
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int countdown = 0;
    int stepsToTarget = 0;
};
