// The dashboard has no accounts; the profile shown in the sidebar and the
// greeting is a fixed part of the build.
export const PROFILE_NAME = "Alex Rivera";
export const PROFILE_EMAIL = "alex@halcyra.local";
