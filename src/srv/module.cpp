// Module sources are added here.
