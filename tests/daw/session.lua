-- One step of the DAW test, run by Ardour's headless Lua session (ardour7-lua) with
-- the "None (Dummy)" audio backend. tests/daw/daw_test.py drives the steps; they talk
-- through the environment (HW_*) and lines on standard output that start with "HW-".
--
--   HW_STEP=create   a new session with one MIDI track playing the plug-in
--                    (HW_PLUGIN_ID, HW_PLUGIN_TYPE), saved and closed
--   HW_STEP=run      open the session and run HW_ACTIONS, separated by ";":
--                      export:NAME    export HW_EXPORT_SAMPLES samples of the session
--                                     into HW_EXPORT_DIR/NAME/ (32-bit float WAV)
--                      gain           print the "Gain" parameter's value: the plug-in's
--                                     and the host control's ("HW-GAIN"); for an LV2
--                                     property, which the host cannot ask the plug-in
--                                     for, the session is saved and the line names the
--                                     folder of the plug-in state saved with it, which
--                                     holds the plug-in's value, and the control's value
--                                     ("HW-GAIN-STATE FOLDER CONTROL")
--                      gain=VALUE     set it (in the parameter's own units)
--                      program=N NAME load the plug-in's program N, named NAME
--                      wait=SECONDS   let the plug-in work (loads are asynchronous)
--                      save           save the session
--
-- Every step ends with the line "HW-DONE"; a step that stops before it failed.

local function env(name)
  local value = os.getenv(name)
  assert(value ~= nil and value ~= "", "missing " .. name)
  return value
end

local function wait(seconds)
  ARDOUR.LuaAPI.usleep(math.floor(seconds * 1000000))
end

ARDOUR.config():set_hide_dummy_backend(false)
assert(AudioEngine:set_backend("None (Dummy)", "hearthwood-daw-test", ""), "no Dummy backend")

local step = env("HW_STEP")
local folder, name = env("HW_SESSION_DIR"), env("HW_SESSION_NAME")

-- The plug-in on the first MIDI track, and its host parameter named "Gain".
local function instrument()
  for track in Session:get_tracks():iter() do
    local processor = track:nth_plugin(0)
    if not processor:isnil() then return processor end
  end
  error("no plug-in on any track")
end

-- The host's control of the parameter named "Gain": a plug-in parameter (VST 2.4,
-- VST3) or a plug-in property (LV2). Returns the control and a function that reads
-- the value from the plug-in itself where the format lets the host ask it (none for
-- a property).
local function gain_control(processor)
  local automatable = processor:to_automatable()
  for parameter in automatable:all_automatable_params():iter() do
    local control = automatable:automation_control(parameter, false)
    if not control:isnil() and (control:name() == "Gain" or control:desc().label == "Gain") then
      local read = nil
      if parameter:type() == ARDOUR.AutomationType.PluginAutomation then
        read = function()
          return ARDOUR.LuaAPI.get_plugin_insert_param(processor:to_insert(), parameter:id(), false)
        end
      end
      return control, read
    end
  end
  error("the plug-in has no \"Gain\" parameter")
end

if step == "create" then
  assert(create_session(folder, name, 48000), "cannot create the session")
  local info = ARDOUR.LuaAPI.new_plugin_info(env("HW_PLUGIN_ID"), ARDOUR.PluginType[env("HW_PLUGIN_TYPE")])
  assert(not info:isnil(), "plug-in not found: " .. env("HW_PLUGIN_ID"))
  local tracks = Session:new_midi_track(ARDOUR.ChanCount(ARDOUR.DataType("midi"), 1),
    ARDOUR.ChanCount(ARDOUR.DataType("audio"), 2), true, info, nil, nil, 1, "Instrument",
    ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
  assert(tracks:size() == 1, "no MIDI track")
  local processor = instrument()
  print("HW-PLUGIN " .. processor:display_name())
  -- The programs the plug-in offers the host (Ardour lists them with the presets).
  for preset in info:get_presets(false):iter() do print("HW-PROGRAM " .. preset.label) end
  local automatable = processor:to_automatable()
  for parameter in automatable:all_automatable_params():iter() do
    local control = automatable:automation_control(parameter, false)
    if not control:isnil() then print("HW-PARAMETER " .. control:name() .. " | " .. control:desc().label) end
  end
  -- The plug-in loads the first instrument of its library on its own, in the background.
  wait(tonumber(os.getenv("HW_LOAD_WAIT") or "2"))
  Session:save_state("", false, false, false, false, false)
  close_session()
  print("HW-DONE")
  return
end

assert(step == "run", "unknown HW_STEP " .. step)
assert(load_session(folder, name), "cannot open the session")
wait(tonumber(os.getenv("HW_LOAD_WAIT") or "2"))
local processor = instrument()
for action in string.gmatch(env("HW_ACTIONS"), "[^;]+") do
  local verb, argument = string.match(action, "^([^:=]+)[:=]?(.*)$")
  if verb == "export" then
    local export = Session:simple_export()
    export:set_name(argument)
    export:set_folder(env("HW_EXPORT_DIR") .. "/" .. argument)
    assert(export:set_preset("9c1f4d52-6a1e-4b7a-9f0e-3d2c5b8a7e61"), "no export preset")
    export:set_range(0, tonumber(env("HW_EXPORT_SAMPLES")))
    assert(export:run_export(), "export " .. argument .. " failed")
    print("HW-EXPORTED " .. argument)
  elseif verb == "gain" and argument == "" then
    local control, read = gain_control(processor)
    if read then
      print(string.format("HW-GAIN %.6f %.6f", read(), control:get_value()))
    else
      -- The session file names the folder of the plug-in state saved with it (a
      -- new one each time the state differs; earlier ones stay).
      assert(Session:save_state("", false, false, false, false, false) == 0, "cannot save the session")
      local file = assert(io.open(Session:path() .. "/" .. Session:snap_name() .. ".ardour", "r"))
      local text = file:read("a")
      file:close()
      local folder = assert(string.match(text, 'state%-dir="([^"]+)"'), "no plug-in state in the session file")
      print(string.format("HW-GAIN-STATE %s %.6f", folder, control:get_value()))
    end
  elseif verb == "gain" then
    local control = gain_control(processor)
    control:set_value(tonumber(argument), PBD.GroupControlDisposition.NoGroup)
  elseif verb == "program" then
    -- Ardour lists a plug-in's programs among its presets, labelled with the program's
    -- name, or with its number and name ("1 - Name").
    local index, label = string.match(argument, "^(%d+) (.*)$")
    local plugin = processor:to_insert():plugin(0)
    local preset = plugin:preset_by_label(label)
    if not (preset and preset.valid) then preset = plugin:preset_by_label(index .. " - " .. label) end
    if preset and preset.valid then
      assert(plugin:load_preset(preset), "program \"" .. label .. "\" did not load")
      print("HW-PROGRAM-LOADED " .. preset.label)
    else
      print("HW-PROGRAM-MISSING " .. label)
    end
  elseif verb == "wait" then
    wait(tonumber(argument))
  elseif verb == "save" then
    Session:save_state("", false, false, false, false, false)
  else
    error("unknown action " .. action)
  end
end
close_session()
print("HW-DONE")
