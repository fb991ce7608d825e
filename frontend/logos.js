// Service logos.
