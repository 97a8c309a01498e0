// The bridge script: see the bridge issue.
